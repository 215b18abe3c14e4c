// The built-in walk and matcher of code search, for hosts without rg.
#include "Tamzil_Host/Project/FallbackSearch.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Platform/Threads/UnfilteredThreads.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Project/DirectoryStream.hpp"
#include "Tamzil_Host/Project/SearchGlob.hpp"
#include "Tamzil_Host/Project/SearchReplyBudget.hpp"
#include "Tamzil_Host/Project/SearchText.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace tamzil::project {

namespace {

namespace search = v1::search;
using Clock = std::chrono::steady_clock;

constexpr std::size_t searchSniffBytes = 8192;

std::size_t workerCount() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

[[noreturn]] void throwTimedOut() {
    throw host::BrokerError::application("search timed out", bus::BusErrorCode::timeout);
}

void checkDeadline(Clock::time_point deadline) {
    if (Clock::now() > deadline) throwTimedOut();
}

// Called by ICU every few thousand steps of a match, so one long line or a slow
// expression cannot carry the search past its deadline.
UBool U_CALLCONV isBeforeDeadline(const void* deadline, int32_t) {
    return Clock::now() <= *static_cast<const Clock::time_point*>(deadline);
}

void walk(const std::string& directory, const std::string& prefix, std::vector<std::string>& files) {
    forEachDirectoryEntry(directory, [&](std::string_view name, EntryKind kind) {
        if (name.starts_with('.')) return;
        // Names that are not UTF-8 cannot travel in a result; they are passed over one by one.
        if (!platform::UnicodeText::isValidUtf8(name)) return;
        std::string relative = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
        if (kind == EntryKind::directory) {
            if (!isFallbackSkippedDirectory(name)) walk(directory + "/" + std::string(name), relative, files);
        } else if (kind == EntryKind::regularFile) {
            files.push_back(std::move(relative));
        }
    });
}

std::string standardizedRoot(const std::string& root) {
    std::string text = std::filesystem::path(root).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The whole file when it is still a regular file of at most the size limit: the walk saw one,
// but a FIFO, a device or a link may stand at the name by the time it is opened.
std::optional<std::string> readSearchableFile(const std::string& path) {
    try {
        return platform::WorkspaceFileReader::read(path, fallbackFileSizeLimit, platform::WorkspaceFileReader::Links::refuse).bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The text as UTF-16, or nothing when it is not well-formed UTF-8.
std::optional<icu::UnicodeString> decodeUtf8(std::string_view text) {
    icu::UnicodeString out;
    const auto capacity = static_cast<int32_t>(text.size()) + 1;
    UChar* buffer = out.getBuffer(capacity);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buffer, capacity, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    out.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// The matches of one line of `text` (its region [lineStart, lineEnd), without the line feed),
// or nothing when the line holds none.
std::optional<search::TextMatch> matchLine(icu::RegexMatcher& matcher, const icu::UnicodeString& text, int32_t lineStart,
                                           int32_t lineEnd, std::uint32_t lineIndex) {
    if (lineEnd > lineStart && text.charAt(lineEnd - 1) == u'\r') --lineEnd;
    UErrorCode status = U_ZERO_ERROR;
    matcher.region(lineStart, lineEnd, status);
    std::vector<std::pair<int32_t, int32_t>> ranges;  // offset, length
    while (matcher.find(status)) {
        const int32_t start = matcher.start(status);
        ranges.emplace_back(start - lineStart, matcher.end(status) - start);
    }
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STOPPED_BY_CALLER) throwTimedOut();
    if (ranges.empty()) return std::nullopt;
    std::string line;
    text.tempSubString(lineStart, lineEnd - lineStart).toUTF8String(line);
    search::TextMatch match;
    match.set_snippet(snippetOf(line));
    const auto columnLimit = static_cast<int32_t>(utf16Length(match.snippet()));
    for (const auto& [offset, size] : ranges) {
        if (offset >= columnLimit) continue;
        const auto end = static_cast<std::uint32_t>(std::min(offset + size, columnLimit));
        auto* range = match.add_ranges();
        setLineRanges(*range, lineIndex, static_cast<std::uint32_t>(offset), end);
    }
    if (match.ranges_size() == 0) return std::nullopt;
    return match;
}

// A matcher bound to `text` that gives up past the step limit or the deadline.
std::unique_ptr<icu::RegexMatcher> boundedMatcher(const IcuRegex& regex, const icu::UnicodeString& text,
                                                  const Clock::time_point& deadline) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(regex.pattern().matcher(text, status));
    if (U_FAILURE(status)) return nullptr;
    matcher->setTimeLimit(regexStepLimit, status);
    matcher->setMatchCallback(&isBeforeDeadline, &deadline, status);
    return matcher;
}

std::vector<search::TextMatch> matchLines(const icu::UnicodeString& text, const IcuRegex& regex, std::size_t maxCount,
                                          Clock::time_point deadline) {
    std::vector<search::TextMatch> found;
    const auto matcher = boundedMatcher(regex, text, deadline);
    if (!matcher) return found;
    const int32_t length = text.length();
    std::uint32_t lineIndex = 0;
    for (int32_t lineStart = 0; lineStart <= length; ++lineIndex) {
        int32_t lineEnd = text.indexOf(static_cast<char16_t>('\n'), lineStart);
        const int32_t next = lineEnd < 0 ? length + 1 : lineEnd + 1;
        if (lineEnd < 0) lineEnd = length;
        checkDeadline(deadline);
        if (auto match = matchLine(*matcher, text, lineStart, lineEnd, lineIndex)) {
            found.push_back(std::move(*match));
            if (found.size() >= maxCount) break;
        }
        lineStart = next;
    }
    return found;
}

// What matchLines gives for a literal, case-sensitive pattern, found faster: such a pattern
// matches only where its bytes occur, so only the lines holding them are decoded and matched.
// Text that is not well-formed UTF-8 gives nothing, as there.
std::vector<search::TextMatch> matchLinesHolding(std::string_view text, std::string_view literal, const IcuRegex& regex,
                                                 std::size_t maxCount, Clock::time_point deadline) {
    std::vector<search::TextMatch> found;
    const std::boyer_moore_horspool_searcher finder(literal.begin(), literal.end());
    auto hit = std::search(text.begin(), text.end(), finder);
    if (hit == text.end() || !platform::UnicodeText::isValidUtf8(text)) return found;
    icu::UnicodeString line;
    const auto matcher = boundedMatcher(regex, line, deadline);
    if (!matcher) return found;
    std::uint32_t lineIndex = 0;
    std::size_t lineStart = 0;
    while (hit != text.end()) {
        checkDeadline(deadline);
        const auto at = static_cast<std::size_t>(hit - text.begin());
        // The hit's line: the line feeds before it give its index, the last of them its start.
        const std::string_view before = text.substr(lineStart, at - lineStart);
        lineIndex += static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n'));
        if (const auto lastFeed = before.rfind('\n'); lastFeed != std::string_view::npos) lineStart += lastFeed + 1;
        const std::size_t feed = text.find('\n', at);
        const std::size_t lineEnd = feed == std::string_view::npos ? text.size() : feed;
        const std::string_view bytes = text.substr(lineStart, lineEnd - lineStart);
        line = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
        matcher->reset(line);
        if (auto match = matchLine(*matcher, line, 0, line.length(), lineIndex)) {
            found.push_back(std::move(*match));
            if (found.size() >= maxCount) break;
        }
        if (feed == std::string_view::npos) break;
        lineStart = feed + 1;
        ++lineIndex;
        hit = std::search(text.begin() + static_cast<std::ptrdiff_t>(lineStart), text.end(), finder);
    }
    return found;
}

// A workspace file's bytes, or nothing when its extension or its first bytes say it is binary.
std::optional<std::string> searchableBytes(const std::string& root, const std::string& relative) {
    const std::string extension = lowercasedPathExtension(relative);
    if (!extension.empty() && isBinaryFileExtension(extension)) return std::nullopt;
    auto contents = readSearchableFile(root + "/" + relative);
    if (!contents || containsNulByte(*contents, searchSniffBytes)) return std::nullopt;
    return contents;
}

struct FileSearch {
    std::string base;
    const IcuRegex& regex;
    std::optional<std::string> requiredBytes;
    Clock::time_point deadline;
};

struct FileOutcome {
    std::vector<search::TextMatch> matches;
    std::exception_ptr failure;
};

std::vector<search::TextMatch> searchFile(const FileSearch& search, const std::string& relative, std::size_t maxCount) {
    const auto contents = searchableBytes(search.base, relative);
    if (!contents) return {};
    if (search.requiredBytes && !search.requiredBytes->empty())
        return matchLinesHolding(*contents, *search.requiredBytes, search.regex, maxCount, search.deadline);
    const auto text = decodeUtf8(*contents);
    if (!text || text->isEmpty()) return {};
    return matchLines(*text, search.regex, maxCount, search.deadline);
}

// Workers of the per-file reads and matching; they never wait on one another.
boost::asio::thread_pool& fileWorkers() {
    // Their reads are disk calls: made without the disk call filter of a loop that first asks.
    static auto* workers =
        platform::UnfilteredThreads::construct([] { return new boost::asio::thread_pool(workerCount()); });
    return *workers;
}

std::vector<FileOutcome> searchFiles(const FileSearch& search, const std::string* paths, std::size_t size,
                                     std::size_t maxCount) {
    std::vector<FileOutcome> outcomes(size);
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min(size, workerCount());
    std::latch finished(static_cast<std::ptrdiff_t>(workers));
    for (std::size_t worker = 0; worker < workers; ++worker) {
        boost::asio::post(fileWorkers(), [&] {
            for (std::size_t i = next++; i < size; i = next++) {
                try {
                    outcomes[i].matches = searchFile(search, paths[i], maxCount);
                } catch (...) {
                    outcomes[i].failure = std::current_exception();
                }
            }
            finished.count_down();
        });
    }
    finished.wait();
    return outcomes;
}

}  // namespace

bool isFallbackSkippedDirectory(std::string_view name) {
    static const std::set<std::string, std::less<>> names{
        ".build", ".cache", ".git",  ".gradle", ".next", ".pnpm-store", ".swiftpm", ".turbo", ".venv", "build",
        "coverage", "DerivedData", "dist", "logs", "node_modules", "out", "Pods", "target", "vendor"};
    return names.contains(name);
}

std::vector<std::string> listWorkspaceFiles(const std::string& root) {
    std::vector<std::string> files;
    walk(standardizedRoot(root), "", files);
    const bool ascii = std::all_of(files.begin(), files.end(), [](const std::string& path) {
        return std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
    if (ascii) {
        std::sort(files.begin(), files.end());
        return files;
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(files.size());
    for (auto& path : files) keyed.emplace_back(composedSortKey(path), std::move(path));
    std::sort(keyed.begin(), keyed.end());
    files.clear();
    for (auto& [key, path] : keyed) files.push_back(std::move(path));
    return files;
}

std::vector<search::TextMatch> lineMatches(std::string_view text, const IcuRegex& regex, std::size_t maxCount,
                                           Clock::time_point deadline) {
    const auto decoded = decodeUtf8(text);
    if (!decoded || maxCount == 0) return {};
    return matchLines(*decoded, regex, maxCount, deadline);
}

search::SearchResponse fallbackFilenameSearch(const std::string& root, const search::SearchRequest& request,
                                              std::int64_t limit, Clock::time_point deadline) {
    const NameMatcher matcher(request.pattern(), request.is_regex(), request.case_sensitive());
    const GlobFilter globs(request.include_globs(), request.exclude_globs());
    search::SearchResponse response;
    SearchReplyBudget budget;
    std::int64_t count = 0;
    for (const auto& path : listWorkspaceFiles(root)) {
        checkDeadline(deadline);
        if (!globs.accepts(path) || !matcher.accepts(path)) continue;
        if (count >= limit || !budget.admitFile(path)) {
            response.set_truncated(true);
            break;
        }
        response.add_results()->set_path(path);
        ++count;
    }
    return response;
}

search::SearchResponse fallbackContentSearch(const std::string& root, const search::SearchRequest& request,
                                             std::int64_t limit, Clock::time_point deadline) {
    std::string expression = request.is_regex() ? request.pattern() : IcuRegex::escapedLiteral(request.pattern());
    if (request.whole_word()) expression = "\\b(?:" + expression + ")\\b";
    const auto regex =
        IcuRegex::compile(expression, request.case_sensitive() ? RegexOption::none : RegexOption::caseInsensitive);
    if (!regex) throwInvalidRegex(request.pattern());
    FileSearch search{standardizedRoot(root), *regex, std::nullopt, deadline};
    if (!request.is_regex() && request.case_sensitive()) search.requiredBytes = request.pattern();

    const GlobFilter globs(request.include_globs(), request.exclude_globs());
    std::vector<std::string> candidates;
    for (auto& path : listWorkspaceFiles(search.base))
        if (globs.accepts(path)) candidates.push_back(std::move(path));

    search::SearchResponse response;
    SearchReplyBudget budget;
    std::int64_t count = 0;
    // Files are searched a batch at a time in parallel and taken in order, so the
    // answer is the one a file-by-file pass gives; batches grow so a small limit
    // fills without reading far ahead.
    std::size_t batch = 64;
    for (std::size_t first = 0; first < candidates.size(); first += batch, batch = std::min<std::size_t>(batch * 2, 2048)) {
        checkDeadline(deadline);
        // One match beyond the limit tells whether anything was left out.
        const auto wanted = static_cast<std::size_t>(limit - count) + 1;
        const std::size_t size = std::min(batch, candidates.size() - first);
        auto outcomes = searchFiles(search, candidates.data() + first, size, wanted);
        for (std::size_t i = 0; i < size; ++i) {
            if (outcomes[i].failure) std::rethrow_exception(outcomes[i].failure);
            auto& matches = outcomes[i].matches;
            if (matches.empty()) continue;
            if (count >= limit) {
                response.set_truncated(true);
                return response;
            }
            const auto room = static_cast<std::size_t>(limit - count);
            const auto fileIndex = static_cast<std::size_t>(response.results_size());
            const std::string& path = candidates[first + i];
            std::size_t admitted = 0;
            while (admitted < std::min(room, matches.size()) &&
                   budget.admitMatch(fileIndex, path, matches[admitted].ByteSizeLong()))
                ++admitted;
            const bool leftOut = matches.size() > admitted;
            if (admitted == 0) {
                response.set_truncated(true);
                return response;
            }
            matches.resize(admitted);
            auto* file = response.add_results();
            file->set_path(path);
            for (auto& match : matches) *file->add_matches() = std::move(match);
            count += static_cast<std::int64_t>(matches.size());
            if (leftOut) {
                response.set_truncated(true);
                return response;
            }
        }
    }
    return response;
}

boost::asio::awaitable<search::SearchResponse> fallbackSearch(boost::asio::any_io_executor pool, std::string root,
                                                              search::SearchRequest request, std::int64_t limit,
                                                              std::optional<platform::TimerClock::time_point> startBy) {
    auto work = [root = std::move(root), request = std::move(request), limit] {
        return request.mode() == search::SearchRequest::FILENAME ? fallbackFilenameSearch(root, request, limit)
                                                                 : fallbackContentSearch(root, request, limit);
    };
    search::SearchResponse response = co_await host::runBlockingWork(pool, std::move(work), startBy);
    co_return response;
}

std::string lowercasedPathExtension(std::string_view path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string_view::npos || dot + 1 == path.size()) return {};
    if (slash != std::string_view::npos && dot < slash) return {};
    return lowercased(path.substr(dot + 1));
}

bool isBinaryFileExtension(std::string_view lowercasedExtension) {
    static const std::set<std::string, std::less<>> extensions{
        "png", "jpg",  "jpeg", "gif",  "webp", "ico",   "bmp",   "tiff",  "heic", "avif",    "mp4",    "mov",
        "avi", "mkv",  "webm", "mp3",  "wav",  "ogg",   "flac",  "m4a",   "aac",  "zip",     "tar",    "gz",
        "tgz", "bz2",  "7z",   "rar",  "xz",   "pdf",   "doc",   "docx",  "xls",  "xlsx",    "ppt",    "pptx",
        "key", "pages", "numbers", "ttf", "otf", "woff", "woff2", "eot", "exe", "dll", "so", "dylib", "o", "obj",
        "class", "jar", "db", "sqlite", "sqlite3", "wasm", "ds_store"};
    return extensions.contains(lowercasedExtension);
}

bool containsNulByte(std::string_view data, std::size_t count) {
    return std::memchr(data.data(), 0, std::min(count, data.size())) != nullptr;
}

}  // namespace tamzil::project
