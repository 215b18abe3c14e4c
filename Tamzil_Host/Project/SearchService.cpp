// SearchService: engine choice, the rg lookup, rg's argument lists and outcome, and the search log lines.
#include "Tamzil_Host/Project/SearchService.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Project/FallbackSearch.hpp"
#include "Tamzil_Host/Project/RipgrepLineRun.hpp"
#include "Tamzil_Host/Project/RipgrepMatchReader.hpp"
#include "Tamzil_Host/Project/SearchGlob.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace tamzil::project {

namespace {

namespace search = v1::search;
using bus::BusErrorCode;
using host::BrokerError;

constexpr std::string_view ripgrepMissingMessage =
    "ripgrep (rg) was not found; using the slow built-in fallback search. Install ripgrep "
    "(brew install ripgrep, or apt-get install ripgrep) or set TAMZIL_RG_PATH to an rg executable.";

constexpr const char* ripgrepLookUpName = "the ripgrep (rg) look-up";
constexpr std::chrono::milliseconds ripgrepLookUpBound{5'000};

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path expandedHome(const std::string& path) {
    if (!path.starts_with("~")) return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

void appendGlobs(const search::SearchRequest& request, std::vector<std::string>& args) {
    for (const auto& glob : request.include_globs()) {
        if (glob.empty()) continue;
        args.push_back("--glob");
        args.push_back(glob);
    }
    for (const auto& glob : request.exclude_globs()) {
        if (glob.empty()) continue;
        args.push_back("--glob");
        args.push_back("!" + glob);
    }
}

// A start failure as an outcome with exit status -1 and the reason as its standard error.
host::ProcessRunnerResult startFailure(const std::system_error& error) {
    host::ProcessRunnerResult failed;
    failed.stderr = error.what();
    failed.exitCode = -1;
    return failed;
}

// A length-delimited field: its tag, its length and its bytes, as protobuf's encoder writes it.
void appendFilenameField(std::string& out, int field, std::string_view bytes) {
    std::array<std::uint8_t, 10> length;
    const std::uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(bytes.size(), length.data());
    out.push_back(static_cast<char>(field << 3 | 2));
    out.append(reinterpret_cast<const char*>(length.data()), static_cast<std::size_t>(end - length.data()));
    out.append(bytes);
}

// Takes rg's file listing a line at a time and keeps only the names the reply takes, written
// straight into the reply's encoding (one FileMatch with its path each): no message per name to
// build, encode and free. The name matcher is made at the first line, so a listing without
// lines never reports the pattern.
class FilenameCollector {
public:
    FilenameCollector(const search::SearchRequest& request, std::int64_t limit, SearchReplyBudget budget)
        : pattern_(request.pattern()), isRegex_(request.is_regex()), caseSensitive_(request.case_sensitive()),
          limit_(limit), budget_(std::move(budget)) {}

    // False once nothing more is wanted: the reply is full, or the pattern cannot be used.
    bool take(std::string_view path) {
        if (path.empty() || !platform::UnicodeText::isValidUtf8(path)) return true;
        if (path.starts_with("./")) path.remove_prefix(2);
        if (!haveMatcher()) return false;
        if (!matcher_->accepts(path)) return true;
        if (count_ >= limit_ || !budget_.admitFile(path)) {
            truncated_ = true;
            return false;
        }
        pathField_.clear();
        appendFilenameField(pathField_, 1, path);
        appendFilenameField(encoded_, 1, pathField_);
        ++count_;
        return true;
    }

    // The reply, encoded as the SearchResponse message encodes, or the matcher's failure.
    SearchAnswer finish() {
        if (matcherFailure_) std::rethrow_exception(matcherFailure_);
        SearchAnswer answered;
        answered.files = static_cast<std::size_t>(count_);
        answered.truncated = truncated_;
        // Field 2, `truncated`, true.
        if (answered.truncated) encoded_.append("\x10\x01", 2);
        answered.encoded = std::move(encoded_);
        return answered;
    }

private:
    bool haveMatcher() {
        if (matcher_ || matcherFailure_) return matcher_.has_value();
        try {
            matcher_.emplace(pattern_, isRegex_, caseSensitive_);
        } catch (...) {
            matcherFailure_ = std::current_exception();
        }
        return matcher_.has_value();
    }

    std::string pattern_;
    bool isRegex_;
    bool caseSensitive_;
    std::int64_t limit_;
    SearchReplyBudget budget_;
    std::optional<NameMatcher> matcher_;
    std::exception_ptr matcherFailure_;
    std::int64_t count_ = 0;
    bool truncated_ = false;
    std::string encoded_;
    std::string pathField_;
};

void requireUsableOutcome(const host::ProcessRunnerResult& result) {
    if (result.timedOut) throw BrokerError::application("search timed out", BusErrorCode::timeout);
    if (result.exitCode == 0 || result.exitCode == 1) return;
    const std::string detail = platform::UnicodeText::isValidUtf8(result.stderr)
                                   ? result.stderr
                                   : "exit " + std::to_string(result.exitCode);
    throw BrokerError::application("ripgrep failed: " + detail, BusErrorCode::internalError);
}

}  // namespace

std::vector<std::filesystem::path> ripgrepCandidates() {
    std::vector<std::filesystem::path> candidates;
    if (const char* configured = std::getenv("TAMZIL_RG_PATH")) candidates.emplace_back(configured);
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) candidates.push_back(executable.parent_path() / "rg");
    for (const char* fixed : {"/opt/homebrew/bin/rg", "/usr/local/bin/rg", "/usr/bin/rg", "/opt/local/bin/rg",
                              "~/.cargo/bin/rg"})
        candidates.push_back(expandedHome(fixed));
    const char* editors[] = {
        "/Cursor.app/Contents/Resources/app/node_modules/@vscode/ripgrep/bin/rg",
        "/Visual Studio Code.app/Contents/Resources/app/node_modules/@vscode/ripgrep-universal/bin/darwin-arm64/rg",
        "/Visual Studio Code.app/Contents/Resources/app/node_modules/@vscode/ripgrep/bin/rg",
        "/Windsurf.app/Contents/Resources/app/node_modules/@vscode/ripgrep/bin/rg",
        "/Visual Studio Code.app/Contents/Resources/app/node_modules/@vscode/ripgrep-universal/bin/darwin-x64/rg",
    };
    for (const char* applications : {"/Applications", "~/Applications"})
        for (const char* editor : editors) candidates.push_back(expandedHome(std::string(applications) + editor));
    return candidates;
}

std::optional<std::filesystem::path> locateRipgrep() {
    for (const auto& candidate : ripgrepCandidates())
        if (!candidate.empty() && isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

std::vector<std::string> ripgrepFilenameArguments(const search::SearchRequest& request) {
    // Names end with a NUL: a name may hold a line feed.
    std::vector<std::string> args{"--files", "--null", "--no-config", "--no-messages"};
    appendGlobs(request, args);
    return args;
}

std::vector<std::string> ripgrepContentArguments(const search::SearchRequest& request) {
    std::vector<std::string> args{"--json", "--no-config", "--no-messages"};
    if (!request.is_regex()) args.push_back("--fixed-strings");
    args.push_back(request.case_sensitive() ? "--case-sensitive" : "--ignore-case");
    if (request.whole_word()) args.push_back("--word-regexp");
    appendGlobs(request, args);
    args.push_back("-e");
    args.push_back(request.pattern());
    return args;
}

search::SearchResponse ripgrepFilenameResults(std::string_view listing, const search::SearchRequest& request,
                                              std::int64_t limit, SearchReplyBudget budget) {
    FilenameCollector collector(request, limit, std::move(budget));
    std::size_t position = 0;
    while (position < listing.size()) {
        const std::size_t newline = std::min(listing.find('\0', position), listing.size());
        const std::string_view path = listing.substr(position, newline - position);
        position = newline + 1;
        if (!collector.take(path)) break;
    }
    search::SearchResponse response;
    // Written from valid UTF-8 text only, so it always decodes.
    response.ParseFromString(*collector.finish().encoded);
    return response;
}

std::shared_ptr<SearchService> SearchService::create(boost::asio::any_io_executor blockingPool,
                                                     host::RemoteLogger& logger, RipgrepLocator locator,
                                                     std::shared_ptr<host::DiskWorkRunner> diskWork) {
    if (!diskWork) diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    return std::shared_ptr<SearchService>(
        new SearchService(std::move(blockingPool), logger, std::move(locator), std::move(diskWork)));
}

std::int64_t SearchService::resultLimit(const search::SearchRequest& request) {
    return request.max_results() != 0 ? static_cast<std::int64_t>(request.max_results()) : 1000;
}

std::string SearchService::modeName(int mode) {
    if (mode == search::SearchRequest::CONTENT) return "content";
    if (mode == search::SearchRequest::FILENAME) return "filename";
    return "UNRECOGNIZED(" + std::to_string(mode) + ")";
}

boost::asio::awaitable<search::SearchResponse> SearchService::search(search::SearchRequest request) {
    SearchAnswer answered = co_await answer(std::move(request), std::nullopt);
    if (!answered.encoded) co_return std::move(answered.response);
    search::SearchResponse response;
    // Written from valid UTF-8 text only, so it always decodes.
    response.ParseFromString(*answered.encoded);
    co_return response;
}

boost::asio::awaitable<SearchAnswer> SearchService::answer(search::SearchRequest request, StartBy startBy) {
    const std::shared_ptr<host::DiskWorkRunner> runner = diskWork_;
    std::string cwd = request.workspace().cwd();
    const std::filesystem::path checked = co_await host::resolveWorkspaceCwd(*runner, std::move(cwd), startBy);
    const std::string root = checked.string();
    if (request.pattern().empty())
        throw BrokerError::application("search pattern is required", BusErrorCode::invalidArgument);
    const std::int64_t limit = resultLimit(request);
    const std::optional<std::filesystem::path> rg = co_await ripgrep(startBy);
    const auto started = std::chrono::steady_clock::now();
    const int mode = request.mode();

    SearchAnswer answered;
    if (rg && mode == search::SearchRequest::FILENAME) {
        SearchAnswer found = co_await ripgrepFilenameSearch(*rg, root, std::move(request), limit);
        answered = std::move(found);
    } else if (rg) {
        SearchAnswer found = co_await ripgrepContentSearch(*rg, root, std::move(request), limit);
        answered = std::move(found);
    } else {
        logger_.log("warning", searchLogCategory, ripgrepMissingMessage, host::LogMetadata{{"root", root}});
        search::SearchResponse found = co_await fallbackSearch(pool_, root, std::move(request), limit, startBy);
        answered.response = std::move(found);
    }
    if (!answered.encoded) {
        answered.files = static_cast<std::size_t>(answered.response.results_size());
        answered.truncated = answered.response.truncated();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    host::LogMetadata metadata;
    metadata["engine"] = rg ? "ripgrep" : "fallback-walk";
    metadata["mode"] = modeName(mode);
    metadata["ms"] = std::to_string(elapsed.count());
    metadata["files"] = std::to_string(answered.files);
    metadata["truncated"] = answered.truncated ? "true" : "false";
    logger_.log("info", searchLogCategory, "fs.search", metadata);
    co_return answered;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> SearchService::ripgrep(StartBy startBy) {
    std::optional<std::optional<std::filesystem::path>> kept;
    {
        std::lock_guard guard(ripgrepLock_);
        kept = ripgrep_;
    }
    if (kept) co_return *kept;
    // Its candidates lie on several disks; the step names the look-up rather than one of them.
    const host::DiskStep step{"/", ripgrepLookUpName, ripgrepLookUpBound};
    const std::shared_ptr<host::DiskWorkRunner> runner = diskWork_;
    auto lookUp = [locator = locator_] { return locator(); };
    std::optional<std::filesystem::path> found = co_await runner->run(step, std::move(lookUp), startBy);
    {
        std::lock_guard guard(ripgrepLock_);
        ripgrep_ = found;
    }
    co_return found;
}

void SearchService::forgetRipgrep() {
    std::lock_guard guard(ripgrepLock_);
    ripgrep_.reset();
}

boost::asio::awaitable<bus::BusRpcReply> SearchService::serveSearch(std::string payload, StartBy startBy) {
    search::SearchRequest request = ::tamzil::proto::decode<search::SearchRequest>(payload);
    std::string().swap(payload);
    SearchAnswer answered = co_await answer(std::move(request), startBy);
    bus::BusRpcReply reply;
    if (answered.encoded) reply.payload = std::move(*answered.encoded);
    else if (!answered.response.SerializeToString(&reply.payload))
        host::detail::throwEncodingFailure(answered.response.GetTypeName());
    co_return reply;
}

boost::asio::awaitable<void> SearchService::runRipgrep(std::filesystem::path rg, std::vector<std::string> args,
                                                      std::string root, std::function<bool(std::string_view line)> onLine,
                                                      char lineEnd) {
    host::ProcessRunnerResult outcome;
    try {
        outcome = co_await RipgrepLineRun::run(pool_, std::move(rg), std::move(args), std::move(root), ripgrepTimeout,
                                               std::move(onLine), lineEnd);
    } catch (const std::system_error& error) {
        // Moved or removed since it was found: the next search looks again.
        forgetRipgrep();
        outcome = startFailure(error);
    }
    requireUsableOutcome(outcome);
}

boost::asio::awaitable<SearchAnswer> SearchService::ripgrepFilenameSearch(std::filesystem::path rg, std::string root,
                                                                          search::SearchRequest request, std::int64_t limit) {
    auto args = ripgrepFilenameArguments(request);
    // As in the content search: rg's end is awaited, not waited for on a pool thread, and its
    // listing is read as it comes, keeping only what the reply takes.
    auto collector = std::make_shared<FilenameCollector>(request, limit, SearchReplyBudget());
    auto onLine = [collector](std::string_view line) { return collector->take(line); };
    co_await runRipgrep(std::move(rg), std::move(args), std::move(root), std::move(onLine), '\0');
    co_return collector->finish();
}

boost::asio::awaitable<SearchAnswer> SearchService::ripgrepContentSearch(std::filesystem::path rg, std::string root,
                                                                       search::SearchRequest request, std::int64_t limit) {
    auto args = ripgrepContentArguments(request);
    // rg's output is read as it comes and only what the reply needs is kept; rg
    // still runs to its end, since its status decides whether the search failed.
    auto reader = std::make_shared<RipgrepMatchReader>(limit);
    auto onLine = [reader](std::string_view line) {
        reader->readLine(line);
        return !reader->complete();
    };
    co_await runRipgrep(std::move(rg), std::move(args), std::move(root), std::move(onLine));
    SearchAnswer answered;
    answered.files = reader->fileCount();
    answered.truncated = reader->complete();
    answered.encoded = reader->takeEncodedResponse();
    co_return answered;
}

host::BusMethodEntry SearchService::searchEntry() {
    return [self = shared_from_this()](std::string payload, bus::BusRequestContext context, std::string) {
        return self->serveSearch(std::move(payload), context.startBy);
    };
}

}  // namespace tamzil::project
