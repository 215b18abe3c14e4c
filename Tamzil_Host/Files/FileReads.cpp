// fs.read and fs.read_many: whole files or line ranges with hash, content type and line statistics.
#include "Tamzil_Host/Files/FileKinds.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "Tamzil_Host/Files/HandlerSupport.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Files/PosixFiles.hpp"
#include "Tamzil_Host/Files/TextMeasures.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <algorithm>
#include <chrono>

namespace tamzil::files {

namespace {

struct LineStatistics {
    std::int64_t totalLines = 0;
    std::int64_t totalLineCount = 0;
};

LineStatistics lineStatistics(std::string_view text, std::int64_t lineFeeds) {
    if (text.empty()) return {};
    return {lineFeeds + 1, lineFeeds + 1 - (text.back() == '\n' ? 1 : 0)};
}

// Byte offset where line `line` (counted from 1) begins; the text has at least that many lines.
std::size_t lineStart(std::string_view text, std::int64_t line) {
    std::size_t offset = 0;
    for (std::int64_t current = 1; current < line; ++current) offset = text.find('\n', offset) + 1;
    return offset;
}

// Lines first..last (from 1, both included) joined by line feeds.
std::string lineRange(std::string_view text, std::int64_t first, std::int64_t last) {
    const std::size_t begin = lineStart(text, first);
    std::size_t end = begin;
    for (std::int64_t current = first; current <= last; ++current) {
        const auto feed = text.find('\n', end);
        if (feed == std::string_view::npos) {
            end = text.size();
            break;
        }
        end = current == last ? feed : feed + 1;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string FileService::mimeType(const std::string& path, bool isBinary) {
    const std::string extension = lowercasedPathExtension(path);
    struct Row {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Row rows[] = {
        {"css", "text/css"},        {"csv", "text/csv"},           {"html", "text/html"},
        {"htm", "text/html"},       {"json", "application/json"},  {"jsonc", "application/json"},
        {"js", "text/javascript"},  {"mjs", "text/javascript"},    {"cjs", "text/javascript"},
        {"md", "text/markdown"},    {"markdown", "text/markdown"}, {"png", "image/png"},
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
        {"pdf", "application/pdf"}, {"svg", "image/svg+xml"},      {"ts", "text/typescript"},
        {"tsx", "text/typescript"}, {"txt", "text/plain"},         {"xml", "application/xml"},
        {"yaml", "application/yaml"}, {"yml", "application/yaml"},
    };
    if (!extension.empty())
        for (const auto& row : rows)
            if (row.extension == extension) return std::string(row.type);
    return isBinary ? "application/octet-stream" : "text/plain";
}

FileReadFactsCache::Facts FileService::factsOf(const std::string& path, const FileContents& contents, bool binary,
                                               std::chrono::system_clock::time_point readStarted) const {
    const bool large = contents.bytes.size() > static_cast<std::size_t>(inlineReadLimit);
    if (large) {
        auto known = readFacts_.find(path, contents.info);
        if (known && known->text.has_value() == !binary) return std::move(*known);
    }
    FileReadFactsCache::Facts facts{gitBlobHash(contents.bytes), std::nullopt};
    if (!binary) facts.text = measureText(contents.bytes);
    if (large) readFacts_.remember(path, contents.info, facts, readStarted);
    return facts;
}

v1::fs::ReadResponse FileService::read(const v1::fs::ReadRequest& request) const {
    return *readUpTo(request, maxReadSize);
}

std::optional<v1::fs::ReadResponse> FileService::readIfSmall(const v1::fs::ReadRequest& request,
                                                             std::int64_t& sizeFound) const {
    return readUpTo(request, inlineReadLimit, &sizeFound);
}

std::optional<v1::fs::ReadResponse> FileService::readUpTo(const v1::fs::ReadRequest& request, std::int64_t limit,
                                                          std::int64_t* sizeFound) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::string path = resolvePath(root, request.path(), false);
    const std::string relative = replyPath(root, path);

    // Only regular files are read: a pipe or a device would never end.
    const auto info = statFollowing(path);
    if (!info || !S_ISREG(info->st_mode)) refuse("not a file: " + relative, BusErrorCode::notFound);
    if (info->st_size > maxReadSize) refuseOversizedRead(info->st_size, maxReadSize);
    if (sizeFound) *sizeFound = info->st_size;
    if (info->st_size > limit) return std::nullopt;
    const auto readStarted = std::chrono::system_clock::now();
    FileContents contents;
    try {
        contents = readRegularFile(path, true, static_cast<std::size_t>(limit));
    } catch (const NotRegularFile&) {
        refuse("not a file: " + relative, BusErrorCode::notFound);  // replaced meanwhile
    } catch (const FileTooLarge& tooLarge) {
        // Grew meanwhile: past the read limit it is refused, else read by whoever reads larger files.
        if (limit == maxReadSize || tooLarge.size > maxReadSize) refuseOversizedRead(tooLarge.size, maxReadSize);
        if (sizeFound) *sizeFound = tooLarge.size;
        return std::nullopt;
    }

    const bool binary = isBinaryContent(path, contents.bytes);
    const FileReadFactsCache::Facts facts = factsOf(path, contents, binary, readStarted);
    v1::fs::ReadResponse reply;
    reply.set_path(relative);
    reply.set_is_binary(binary);
    reply.set_hash(facts.hash);
    reply.set_size(contents.info.st_size);
    reply.set_mtime_ms(modificationTimeMs(contents.info));
    reply.set_mime_type(mimeType(path, binary));
    if (binary) {
        reply.set_content(std::move(contents.bytes));
        return reply;
    }
    const std::string_view text = contents.bytes;
    if (!facts.text->validUtf8) refuse("failed to decode text file as UTF-8", BusErrorCode::invalidArgument);
    const LineStatistics lines = lineStatistics(text, facts.text->lineFeeds);
    reply.set_total_lines(clampToInt32(lines.totalLines));
    reply.set_total_line_count(clampToInt32(lines.totalLineCount));
    reply.set_total_content_length(clampToInt32(facts.text->graphemes));

    if (request.start_line() < 1 && request.end_line() < 1) {
        reply.set_line_start(lines.totalLines > 0 ? 1 : 0);
        reply.set_line_end(clampToInt32(lines.totalLines));
        reply.set_content(std::move(contents.bytes));
        return reply;
    }
    const std::int64_t start = request.start_line() >= 1 ? request.start_line() : 1;
    std::int64_t end = request.end_line() >= 1 ? request.end_line() : lines.totalLines;
    if (end < start) refuse("invalid line range", BusErrorCode::invalidArgument);
    if (start > lines.totalLines) refuse("start_line out of range", BusErrorCode::invalidArgument);
    end = std::min(end, lines.totalLines);
    reply.set_content(lineRange(text, start, end));
    reply.set_line_start(clampToInt32(start));
    reply.set_line_end(clampToInt32(end));
    return reply;
}

// Each file is charged, as it is opened, to the disk and the file it is really on.
v1::fs::ReadManyResponse FileService::readMany(const v1::fs::ReadManyRequest& request) const {
    v1::fs::ReadManyResponse reply;
    const auto readCharged = [&](const v1::fs::ReadRequest& entry) {
        const std::string root = workspaceRoot(entry.workspace());
        const std::string path = resolvePath(root, entry.path(), false);
        host::DiskWorkRunner::chargeTo(path, replyPath(root, path));
        *reply.add_files() = read(entry);
    };
    for (const auto& entry : request.files()) {
        if (entry.has_workspace() || !request.has_workspace()) {
            readCharged(entry);
            continue;
        }
        v1::fs::ReadRequest withWorkspace = entry;
        *withWorkspace.mutable_workspace() = request.workspace();
        readCharged(withWorkspace);
    }
    return reply;
}

}  // namespace tamzil::files
