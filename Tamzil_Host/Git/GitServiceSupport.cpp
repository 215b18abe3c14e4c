// Shared helpers of the git family's handlers.
#include "Tamzil_Host/Git/GitServiceSupport.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

namespace tamzil::git {

namespace {

std::vector<std::string> fieldsOf(std::string_view text) {
    std::vector<std::string> fields;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!current.empty()) fields.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) fields.push_back(std::move(current));
    return fields;
}

std::optional<std::int32_t> int32Of(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

[[noreturn]] void refusePath(const std::string& message) {
    throw host::BrokerError::application(message, bus::BusErrorCode::invalidArgument);
}

}  // namespace

std::string trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::pair<std::int32_t, std::int32_t>> leftRightCounts(std::string_view text) {
    const auto fields = fieldsOf(trimmed(text));
    if (fields.size() != 2) return std::nullopt;
    const auto left = int32Of(fields[0]);
    const auto right = int32Of(fields[1]);
    if (!left || !right) return std::nullopt;
    return std::pair{*left, *right};
}

bool mentionsNoRepository(std::string_view text) {
    return text.find("not a git repository") != std::string_view::npos ||
           text.find("Not a git repository") != std::string_view::npos;
}

bool notARepository(const ProcessRunnerResult& result) {
    return result.exitCode != 0 && !result.timedOut && mentionsNoRepository(result.stderr);
}

boost::asio::awaitable<std::string> outputOrEmpty(Arguments args, std::filesystem::path cwd, bool raw) {
    try {
        if (raw) co_return co_await runGitRaw(std::move(args), std::move(cwd));
        co_return co_await runGitRead(std::move(args), std::move(cwd));
    } catch (const std::exception&) {
        co_return std::string();  // a failing command counts as one that printed nothing
    }
}

boost::asio::awaitable<std::string> outputOrEmptyWith(Arguments args, std::filesystem::path cwd, Environment env) {
    try {
        co_return co_await runGitRead(std::move(args), std::move(cwd), std::move(env));
    } catch (const std::exception&) {
        co_return std::string();
    }
}

boost::asio::awaitable<std::string> headOrEmptyTree(std::filesystem::path cwd) {
    const auto head = co_await executeGitRead(argv("rev-parse", "--verify", "--quiet", "HEAD"), cwd, std::nullopt, localTimeout);
    if (head.exitCode == 0 || head.timedOut || notARepository(head)) co_return std::string("HEAD");
    // hash-object knows the repository's hash function; nothing is written.
    const auto empty = co_await executeGitRead(argv("hash-object", "-t", "tree", "/dev/null"), cwd, std::nullopt, localTimeout);
    std::string tree = trimmed(empty.stdout);
    if (empty.exitCode != 0 || empty.timedOut || tree.empty()) co_return std::string("HEAD");
    co_return tree;
}

void checkRequestPaths(const std::filesystem::path& root, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        host::refuseNulByte(path);
        if (path.empty()) refusePath("path is required");
        if (path.starts_with('/') || path.starts_with('~')) refusePath("path must be relative to root: " + path);
        const auto relative = (root / path).lexically_normal().lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") refusePath("path is outside the project root: " + path);
    }
}

bool isSinglePathComponent(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

void refuseOptionLike(std::string_view value, std::string_view field) {
    if (value.starts_with('-'))
        throw host::BrokerError::application(std::string(field) + " must not begin with \"-\"",
                                             bus::BusErrorCode::invalidArgument);
}

void refuseRefspec(std::string_view value, std::string_view field) {
    if (value.find(':') != std::string_view::npos || value.starts_with('+'))
        invalidRequest(std::string(field) + " must be a branch name, not a refspec");
}

void invalidRequest(std::string message) {
    throw host::BrokerError::application(std::move(message), bus::BusErrorCode::invalidArgument);
}

std::string shownName(std::string_view bytes) { return platform::UnicodeText::replacingIllFormedSequences(bytes); }

std::int32_t clampedToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

std::vector<std::filesystem::path> visibleFolders(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().filename().string().starts_with('.')) continue;
        std::error_code typeError;
        if (entry->is_directory(typeError)) folders.push_back(entry->path());
    }
    return folders;
}

}  // namespace tamzil::git
