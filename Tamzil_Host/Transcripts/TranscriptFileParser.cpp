// Chunked line reading, byte-pattern prefilters and per-line decoding of transcript files.
#include "Tamzil_Host/Transcripts/TranscriptFileParser.hpp"

#include "Tamzil_Host/Transcripts/TranscriptActivityReducer.hpp"
#include "Tamzil_Host/Transcripts/TranscriptLineModels.hpp"
#include "Tamzil_Host/Transcripts/TranscriptTimestamp.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageRecords.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace tamzil::transcripts {
namespace {

bool contains(std::string_view line, std::string_view pattern) {
    return ::memmem(line.data(), line.size(), pattern.data(), pattern.size()) != nullptr;
}

constexpr std::string_view claudeUsagePattern = "\"usage\"";
constexpr std::string_view claudeToolUsePattern = "\"tool_use\"";
constexpr std::string_view claudeToolResultPattern = "\"tool_result\"";
constexpr std::string_view codexTokenCountPattern = "\"token_count\"";
constexpr std::string_view codexTurnContextPattern = "\"turn_context\"";
constexpr std::string_view codexSessionMetaPattern = "\"session_meta\"";
constexpr std::string_view codexCallPattern = "_call\"";
constexpr std::string_view codexOutputPattern = "_output\"";
constexpr std::string_view codexPatchApplyEndPattern = "\"patch_apply_end\"";

class FileDescriptor {
public:
    explicit FileDescriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    ~FileDescriptor() { ::close(fd_); }  // a failed close loses nothing of a read
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    std::size_t read(char* into, std::size_t count) {
        for (;;) {
            const ssize_t n = ::read(fd_, into, count);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
        }
    }

private:
    int fd_;
};

// What one file parse keeps while it reads: nothing of it outlives the call.
class ParseState {
public:
    ParseState(TranscriptUsageProvider provider, bool includeActivity)
        : provider_(provider), includeActivity_(includeActivity), fractional_(true), plain_(false) {
        result_.activityParsed = includeActivity;
        if (includeActivity) reducer_.emplace(provider);
    }

    void consume(std::string_view line) {
        if (provider_ == TranscriptUsageProvider::claude) consumeClaude(line);
        else consumeCodex(line);
    }

    TranscriptParseResult finish() {
        if (reducer_) {
            reducer_->finish();
            takeActivity();
        }
        return std::move(result_);
    }

    // The records so far; calls still open are left out, their results may lie past the cut.
    TranscriptParseResult partial() {
        if (reducer_) takeActivity();
        return std::move(result_);
    }

private:
    void takeActivity() {
        result_.toolRecords = std::move(reducer_->toolRecords());
        result_.codeChangeRecords = std::move(reducer_->codeChangeRecords());
        result_.activityIssues = saturatingAdd(result_.activityIssues, reducer_->issues());
    }

    void countMalformed() {
        ++result_.malformedRecords;
        if (includeActivity_) ++result_.activityIssues;
    }

    std::optional<std::int64_t> timestampOf(const std::optional<std::string>& text) {
        if (!text) return std::nullopt;
        return parseTranscriptTimestamp(*text, fractional_, plain_);
    }

    void consumeClaude(std::string_view line) {
        const bool wantsUsage = contains(line, claudeUsagePattern);
        std::optional<TranscriptUsageRecord> record;
        if (!includeActivity_) {
            if (!wantsUsage) return;
            auto decoded = decoder_.claudeLine(line, true);
            if (!decoded) return countMalformed();
            record = makeClaudeUsageRecord(*decoded, fractional_, plain_);
        } else {
            if (!wantsUsage && !contains(line, claudeToolUsePattern) && !contains(line, claudeToolResultPattern)) return;
            auto decoded = decoder_.claudeActivityLine(line, true);
            if (!decoded) return countMalformed();
            reducer_->consumeClaudeLine(*decoded, timestampOf(decoded->timestamp));
            if (!wantsUsage) return;
            record = makeClaudeUsageRecord(*decoded, fractional_, plain_);
        }
        if (!record) return;
        if (record->dedupeIdentity && !seen_.insert(*record->dedupeIdentity).second) return;
        result_.records.push_back(std::move(*record));
    }

    void consumeCodex(std::string_view line) {
        const bool wantsUsage = contains(line, codexTokenCountPattern) || contains(line, codexTurnContextPattern) ||
                                contains(line, codexSessionMetaPattern);
        if (!wantsUsage && (!includeActivity_ || (!contains(line, codexCallPattern) && !contains(line, codexOutputPattern) &&
                                                  !contains(line, codexPatchApplyEndPattern))))
            return;
        auto decoded = decoder_.codexLine(line, true);
        if (!decoded) return countMalformed();
        if (includeActivity_) reducer_->consumeCodexLine(*decoded, timestampOf(decoded->timestamp));
        if (!wantsUsage) return;
        if (auto record = makeCodexUsageRecord(*decoded, codexState_, fractional_, plain_))
            result_.records.push_back(std::move(*record));
    }

    TranscriptUsageProvider provider_;
    bool includeActivity_;
    TranscriptLineDecoder decoder_;
    TranscriptIsoDateParser fractional_;
    TranscriptIsoDateParser plain_;
    TranscriptParseResult result_;
    std::optional<TranscriptActivityReducer> reducer_;
    std::unordered_set<TranscriptPrehashedText, TranscriptPrehashedText::Hash> seen_;
    TranscriptCodexState codexState_;
};

}  // namespace

std::uint64_t monotonicNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

void readTranscriptLines(const std::string& path, std::uint64_t deadlineNs, const std::function<void(std::string_view)>& handler,
                         std::int64_t* bytesRead) {
    FileDescriptor file(path);
    std::vector<char> buffer(transcriptReadChunkBytes + TranscriptLineDecoder::padding);
    std::size_t length = 0;
    std::int64_t total = 0;
    if (bytesRead) *bytesRead = 0;
    if (monotonicNowNs() >= deadlineNs) throw TranscriptParseDeadlineExceeded();
    for (;;) {
        // Room for a whole chunk after the carried-over line, and the parser's padding after that.
        if (buffer.size() < length + transcriptReadChunkBytes + TranscriptLineDecoder::padding)
            buffer.resize(length + transcriptReadChunkBytes + TranscriptLineDecoder::padding);
        const std::size_t count = file.read(buffer.data() + length, transcriptReadChunkBytes);
        if (count == 0) {
            if (length > 0) handler(std::string_view(buffer.data(), length));
            return;
        }
        total += static_cast<std::int64_t>(count);
        if (bytesRead) *bytesRead = total;
        const std::size_t searchFrom = length;
        length += count;
        std::size_t lineStart = 0;
        const char* data = buffer.data();
        for (const char* feed = static_cast<const char*>(std::memchr(data + searchFrom, '\n', length - searchFrom)); feed;
             feed = static_cast<const char*>(std::memchr(feed + 1, '\n', static_cast<std::size_t>(data + length - feed - 1)))) {
            const auto position = static_cast<std::size_t>(feed - data);
            if (position > lineStart) handler(std::string_view(data + lineStart, position - lineStart));
            lineStart = position + 1;
        }
        if (lineStart > 0) {
            std::memmove(buffer.data(), buffer.data() + lineStart, length - lineStart);
            length -= lineStart;
        }
        if (monotonicNowNs() >= deadlineNs) throw TranscriptParseDeadlineExceeded();
    }
}

TranscriptParseResult parseTranscriptFile(const TranscriptUsageFile& file, bool includeActivity, std::uint64_t deadlineNs) {
    ParseState state(file.provider, includeActivity);
    std::int64_t bytesRead = 0;
    try {
        readTranscriptLines(file.path, deadlineNs, [&state](std::string_view line) { state.consume(line); }, &bytesRead);
    } catch (const TranscriptParseDeadlineExceeded&) {
        if (bytesRead == 0) throw;
        throw TranscriptParseDeadlineExceeded(state.partial(), bytesRead);
    }
    return state.finish();
}

}  // namespace tamzil::transcripts
