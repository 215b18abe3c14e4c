// Parsers of git's change listings and the change summary built from them.
#include "Tamzil_Host/Git/ChangeSummaries.hpp"
#include "Tamzil_Host/Git/GitServiceSupport.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "Tamzil_Host/Git/BlobBatchReader.hpp"
#include "Tamzil_Host/Git/GitCommands.hpp"
#include "Tamzil_Host/Git/TemporaryIndex.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <set>

namespace tamzil::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const std::set<std::string, std::less<>>& binaryExtensions() {
    static const std::set<std::string, std::less<>> extensions{
        "png", "jpg", "jpeg", "gif", "webp", "ico", "bmp", "tiff", "heic", "avif", "mp4", "mov", "avi", "mkv", "webm",
        "mp3", "wav", "ogg", "flac", "m4a", "aac", "zip", "tar", "gz", "tgz", "bz2", "7z", "rar", "xz", "pdf", "doc",
        "docx", "xls", "xlsx", "ppt", "pptx", "key", "pages", "numbers", "ttf", "otf", "woff", "woff2", "eot", "exe",
        "dll", "so", "dylib", "o", "obj", "class", "jar", "db", "sqlite", "sqlite3", "wasm", "ds_store"};
    return extensions;
}

std::optional<std::string> lowercasedExtension(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == path.size()) return std::nullopt;
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos && dot < slash) return std::nullopt;
    std::string extension(path.substr(dot + 1));
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// A line count of numstat: digits only, held at the wire's 32-bit ceiling so that
// the sums made from counts never overflow.
std::optional<std::int64_t> count(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range || (error == std::errc() && value > INT32_MAX)) return INT32_MAX;
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Arguments withPaths(Arguments args, const std::vector<std::string>& paths) {
    if (paths.empty()) return args;
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

// Paths as git takes them from the working folder: "." alone limits a listing to that folder.
std::vector<std::string> pathsOrWorkingFolder(const std::vector<std::string>& paths) {
    if (paths.empty()) return {std::string(".")};
    return paths;
}

asio::awaitable<std::string> rawOrEmpty(Arguments args, fs::path cwd) {
    try {
        co_return co_await runGitRaw(std::move(args), std::move(cwd), literalPathspecEnvironment());
    } catch (const std::exception&) {
        co_return std::string();  // a failed listing counts as no changes
    }
}

// The working folder's place below the repository's top ("" at the top, else "dir/").
asio::awaitable<std::string> workingFolderPrefix(fs::path cwd) {
    std::string prefix = co_await rawOrEmpty(argv("rev-parse", "--show-prefix"), std::move(cwd));
    if (prefix.ends_with('\n')) prefix.pop_back();
    co_return prefix;
}

// Status paths are the repository's; a workspace below its top names them from
// its own folder and sees nothing outside it.
std::vector<ChangeEntry> relativeToWorkingFolder(std::vector<ChangeEntry> entries, std::string_view prefix) {
    if (prefix.empty()) return entries;
    std::vector<ChangeEntry> inside;
    for (auto& entry : entries) {
        if (!entry.path.starts_with(prefix)) continue;
        entry.path.erase(0, prefix.size());
        if (entry.oldPath && entry.oldPath->starts_with(prefix)) entry.oldPath->erase(0, prefix.size());
        else entry.oldPath.reset();
        inside.push_back(std::move(entry));
    }
    return inside;
}

// Localized ordering that keeps case apart; equal paths keep their order.
void sortByPath(std::vector<Summary>& summaries) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !collator) {
        std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return;
    }
    std::stable_sort(summaries.begin(), summaries.end(), [&](const Summary& a, const Summary& b) {
        UErrorCode compareStatus = U_ZERO_ERROR;
        return collator->compareUTF8(a.path, b.path, compareStatus) == UCOL_LESS;
    });
}

static_assert(ChangeSummaries::replyTextLimit == bus::BusRpcServer::replyLimit);

// The texts of a diff reply, counted as they are gathered: once they pass what a reply can
// carry, the reply is refused as too large before another file is read.
class DiffTextBudget {
public:
    void spend(std::size_t bytes) {
        spent_ += bytes;
        if (spent_ <= ChangeSummaries::replyTextLimit) return;
        throw bus::BusError::application("reply is more than " + std::to_string(ChangeSummaries::replyTextLimit) +
                                             " bytes (limit " + std::to_string(ChangeSummaries::replyTextLimit) + ")",
                                         bus::BusErrorCode::payloadTooLarge);
    }

private:
    std::size_t spent_ = 0;
};

}  // namespace

std::string ChangeSummaries::statusLabel(std::string_view code) {
    if (code == "??") return "untracked";
    char first = code.empty() ? ' ' : code[0];
    if (first == ' ' && code.size() > 1 && code[1] != ' ') first = code[1];
    switch (first) {
        case 'A': return "added";
        case 'D': return "removed";
        case 'R': return "renamed";
        default: return "modified";
    }
}

bool ChangeSummaries::binaryByExtension(std::string_view path) {
    const auto extension = lowercasedExtension(path);
    return extension && binaryExtensions().contains(*extension);
}

std::map<std::string, LineCounts> ChangeSummaries::parseNumstat(std::string_view text) {
    std::map<std::string, LineCounts> counts;
    const auto records = splitNulDropEmpty(text);
    std::size_t i = 0;
    while (i < records.size()) {
        const std::string_view record = records[i];
        const auto firstTab = record.find('\t');
        const auto secondTab = firstTab == std::string_view::npos ? firstTab : record.find('\t', firstTab + 1);
        if (secondTab == std::string_view::npos) {
            ++i;
            continue;
        }
        const auto added = count(record.substr(0, firstTab));
        const auto deleted = count(record.substr(firstTab + 1, secondTab - firstTab - 1));
        std::string path(record.substr(secondTab + 1));
        std::size_t next = i + 1;
        if (path.empty()) {
            if (i + 2 >= records.size()) break;
            path = records[i + 2];
            next = i + 3;
        }
        if (!path.empty()) {
            counts[path] = (added && deleted) ? LineCounts{*added, *deleted, false} : LineCounts{0, 0, true};
        }
        i = next;
    }
    return counts;
}

std::vector<ChangeEntry> ChangeSummaries::parseNameStatus(std::string_view text) {
    std::vector<ChangeEntry> entries;
    const auto records = splitKeepingEmpty(text, '\0');
    std::size_t b = 0;
    while (b < records.size()) {
        if (records[b].empty()) {
            ++b;
            continue;
        }
        const char letter = records[b][0];
        const std::string status = letter == 'A' ? "added" : letter == 'D' ? "removed" : letter == 'R' ? "renamed" : "modified";
        if (letter == 'R' || letter == 'C') {
            if (b + 2 >= records.size()) break;
            entries.push_back({status, std::string(records[b + 2]), std::string(records[b + 1])});
            b += 3;
        } else {
            if (b + 1 >= records.size()) break;
            entries.push_back({status, std::string(records[b + 1]), std::nullopt});
            b += 2;
        }
    }
    return entries;
}

std::vector<ChangeEntry> ChangeSummaries::parsePorcelainStatus(std::string_view text) {
    std::vector<ChangeEntry> entries;
    const auto records = splitKeepingEmpty(text, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view record = records[i];
        if (record.size() < 4) continue;
        const std::string_view code = record.substr(0, 2);
        if (code == "!!") continue;
        ChangeEntry entry{code == "??" ? "added" : statusLabel(code), std::string(record.substr(3)), std::nullopt};
        const bool hasSource = code[0] == 'R' || code[0] == 'C' || code[1] == 'R' || code[1] == 'C';
        if (hasSource && i + 1 < records.size()) {
            ++i;
            if (!records[i].empty()) entry.oldPath = std::string(records[i]);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

asio::awaitable<std::vector<Summary>> ChangeSummaries::summarize(fs::path cwd, std::string base,
                                                                 std::vector<std::string> paths, DiskStepBound bound) {
    // Untracked files are listed from the working folder and diffs are --relative, so every
    // path below is relative to cwd; only the status listing needs translating.
    Arguments listing;
    if (base.empty())
        listing = withPaths(argv("status", "--porcelain=v1", "-z", "--untracked-files=all"), pathsOrWorkingFolder(paths));
    else
        listing = withPaths(argv("diff", "--name-status", "-z", "--relative", base), paths);
    auto both = co_await (rawOrEmpty(listing, cwd) && listUntrackedFiles(cwd, paths));
    const std::string listed = std::move(std::get<0>(both));
    const std::vector<std::string> untracked = std::move(std::get<1>(both));

    std::vector<ChangeEntry> entries;
    std::string revision = base;
    if (base.empty()) {
        auto placeAndHead = co_await (workingFolderPrefix(cwd) && headOrEmptyTree(cwd));
        entries = relativeToWorkingFolder(parsePorcelainStatus(listed), std::get<0>(placeAndHead));
        revision = std::move(std::get<1>(placeAndHead));
    } else {
        entries = parseNameStatus(listed);
    }
    const auto numstat = co_await TemporaryIndex::numstatIncludingUntracked(cwd, argv(revision), untracked, paths, bound);
    if (!base.empty()) {
        std::set<std::string, std::less<>> known;
        for (const auto& entry : entries) known.insert(entry.path);
        for (const auto& path : untracked)
            if (!known.contains(path)) entries.push_back(ChangeEntry{std::string("added"), path, std::nullopt});
    }
    const auto counts = parseNumstat(numstat.text);
    std::vector<Summary> summaries;
    for (std::size_t n = 0; n < entries.size(); ++n) {
        Summary summary{static_cast<std::int64_t>(n), entries[n].path, entries[n].status, 0, 0, false, entries[n].oldPath};
        if (const auto found = counts.find(summary.path); found != counts.end()) {
            summary.additions = found->second.additions;
            summary.deletions = found->second.deletions;
            summary.binary = found->second.binary;
        } else {
            summary.binary = binaryByExtension(summary.path);
        }
        summaries.push_back(std::move(summary));
    }
    sortByPath(summaries);
    co_return summaries;
}

asio::awaitable<std::vector<std::string>> ChangeSummaries::renameSources(fs::path cwd, std::string base,
                                                                         std::vector<std::string> paths) {
    std::vector<std::string> sources;
    if (paths.empty()) co_return sources;
    const std::string text =
        co_await rawOrEmpty(argv("diff", "--name-status", "-z", "--relative", "--diff-filter=R", base), cwd);
    const std::set<std::string, std::less<>> wanted(paths.begin(), paths.end());
    for (const auto& entry : parseNameStatus(text))
        if (entry.oldPath && wanted.contains(entry.path)) sources.push_back(*entry.oldPath);
    co_return sources;
}

asio::awaitable<std::map<std::string, std::string>> ChangeSummaries::prefetchBaseContents(fs::path cwd, std::string base,
                                                                                          std::vector<std::string> paths,
                                                                                          bool statsOnly) {
    if (paths.empty() || statsOnly) co_return std::map<std::string, std::string>{};
    std::vector<std::string> specs;
    for (const auto& path : paths) specs.push_back(blobSpec(base, path));
    co_return co_await BlobBatchReader::readAsync(std::move(cwd), std::move(specs));
}

std::string ChangeSummaries::blobSpec(const std::string& base, const std::string& path) {
    return base + ":./" + path;
}

std::string ChangeSummaries::workingTreeText(const fs::path& root, const std::string& path, std::size_t maxBytes) {
    if (path.empty() || path.starts_with('/') || path.starts_with('~')) return {};
    const fs::path joinedPath = (root / path).lexically_normal();
    const fs::path relative = joinedPath.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || relative == ".") return {};
    std::error_code error;
    const fs::path real = fs::weakly_canonical(joinedPath, error);
    const fs::path realRoot = fs::weakly_canonical(root, error);
    if (error) return {};
    const fs::path realRelative = real.lexically_relative(realRoot);
    if (realRelative.empty() || *realRelative.begin() == "..") return {};
    // The real path holds no link: one put at its end since is refused, not followed.
    std::string bytes;
    try {
        bytes = platform::WorkspaceFileReader::read(real.string(), maxBytes, platform::WorkspaceFileReader::Links::refuse).bytes;
    } catch (const std::exception&) {
        return {};  // missing, unreadable, no regular file or more than a reply carries
    }
    return platform::UnicodeText::isValidUtf8(bytes) ? bytes : std::string();
}

asio::awaitable<std::vector<v1::git::WorkspaceDiffFile>> ChangeSummaries::buildWorkspaceDiffFiles(
    std::vector<Summary> summaries, fs::path cwd, std::string base, std::map<std::string, std::string> contents,
    bool statsOnly, DiskStepBound bound) {
    // The working-tree reads a step of the runner that walks the workspace, each file with the bound again.
    auto build = [summaries = std::move(summaries), cwd, base = std::move(base), contents = std::move(contents), statsOnly] {
        std::vector<v1::git::WorkspaceDiffFile> files;
        DiffTextBudget budget;
        for (const auto& summary : summaries) {
            v1::git::WorkspaceDiffFile file;
            file.set_path(shownName(summary.path));
            file.set_status(summary.status);
            file.set_additions(clampedToInt32(summary.additions));
            file.set_deletions(clampedToInt32(summary.deletions));
            file.set_changes(clampedToInt32(summary.additions + summary.deletions));
            file.set_binary(summary.binary);
            if (!statsOnly && !summary.binary) {
                const std::string key = blobSpec(base, summary.oldPath.value_or(summary.path));
                if (summary.status != "added")
                    if (const auto found = contents.find(key); found != contents.end()) {
                        budget.spend(found->second.size());
                        file.set_before(found->second);
                    }
                if (summary.status != "removed") {
                    if (!host::DiskWorkRunner::renewBound()) break;
                    file.set_after(workingTreeText(cwd, summary.path));
                    budget.spend(file.after().size());
                }
            }
            files.push_back(std::move(file));
        }
        return files;
    };
    co_return co_await onDisk(bound, cwd, std::move(build), true);
}

}  // namespace tamzil::git
