// Chunked line reading, byte-pattern prefilters and per-line decoding of transcript files.
#include "Tamzil_Host/Transcripts/TranscriptFileParser.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"

#include "Tamzil_Host/Transcripts/TranscriptActivityReducer.hpp"
#include "Tamzil_Host/Transcripts/TranscriptLineModels.hpp"
#include "Tamzil_Host/Transcripts/TranscriptTimestamp.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageRecords.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <ctime>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace tamzil::transcripts {
namespace {

// The byte patterns that make a line worth decoding. Each has a quote at its start or its
// end, so one hop from quote to quote finds every place any of them can be.
enum LineMarker : unsigned {
    claudeUsage = 1u << 0,       // "usage"
    claudeToolUse = 1u << 1,     // "tool_use"
    claudeToolResult = 1u << 2,  // "tool_result"
    codexTokenCount = 1u << 3,   // "token_count"
    codexTurnContext = 1u << 4,  // "turn_context"
    codexSessionMeta = 1u << 5,  // "session_meta"
    codexCall = 1u << 6,         // _call"
    codexOutput = 1u << 7,       // _output"
    codexPatchApplyEnd = 1u << 8,  // "patch_apply_end"
};

struct MarkerPattern {
    std::string_view text;
    LineMarker marker;
};

constexpr MarkerPattern claudeOpening[] = {
    {"\"usage\"", claudeUsage}, {"\"tool_use\"", claudeToolUse}, {"\"tool_result\"", claudeToolResult}};
constexpr MarkerPattern codexOpening[] = {{"\"token_count\"", codexTokenCount},
                                          {"\"turn_context\"", codexTurnContext},
                                          {"\"session_meta\"", codexSessionMeta},
                                          {"\"patch_apply_end\"", codexPatchApplyEnd}};
constexpr MarkerPattern codexClosing[] = {{"_call\"", codexCall}, {"_output\"", codexOutput}};

// The markers of the given patterns that occur anywhere in the line, as a search for each would find them.
unsigned lineMarkers(std::string_view line, std::span<const MarkerPattern> opening, std::span<const MarkerPattern> closing = {}) {
    unsigned found = 0;
    const char* begin = line.data();
    const char* end = begin + line.size();
    for (const char* quote = begin; (quote = static_cast<const char*>(std::memchr(quote, '"', static_cast<std::size_t>(end - quote))));
         ++quote) {
        const auto before = static_cast<std::size_t>(quote - begin) + 1;
        const auto after = static_cast<std::size_t>(end - quote);
        for (const auto& pattern : opening)
            if (after >= pattern.text.size() && std::memcmp(quote, pattern.text.data(), pattern.text.size()) == 0) found |= pattern.marker;
        for (const auto& pattern : closing)
            if (before >= pattern.text.size() &&
                std::memcmp(quote + 1 - pattern.text.size(), pattern.text.data(), pattern.text.size()) == 0)
                found |= pattern.marker;
    }
    return found;
}

// Usage and tool records as a file's lines produce them, before the file's result takes them
// at their final size: growing a result's lists by doubling faulted in fresh heap pages for
// every file.
struct TranscriptRecordScratch {
    std::vector<TranscriptUsageRecord> records;
    std::vector<TranscriptToolRecord> toolRecords;
};

// One object kept by each thread from one file to the next, so that the read buffer, the
// record scratch and the JSON parser's buffers are not allocated and faulted in anew for every file. A nested use on
// the same thread gets an object of its own; one grown unusually large is let go after use.
template <typename Kept>
class ThreadKept {
public:
    ThreadKept() : fromThread_(!slot().busy) {
        if (!fromThread_) {
            own_.emplace();
            return;
        }
        slot().busy = true;
        if (!slot().value) slot().value.emplace();
    }
    ~ThreadKept() {
        if (!fromThread_) return;
        if (!worthKeeping(*slot().value)) slot().value.reset();
        slot().busy = false;
    }
    ThreadKept(const ThreadKept&) = delete;
    ThreadKept& operator=(const ThreadKept&) = delete;

    Kept& get() { return fromThread_ ? *slot().value : *own_; }

private:
    struct Slot {
        bool busy = false;
        std::optional<Kept> value;
    };
    static Slot& slot() {
        thread_local Slot kept;
        return kept;
    }
    static bool worthKeeping(const std::vector<char>& buffer) { return buffer.capacity() <= 4 * transcriptReadChunkBytes; }
    static bool worthKeeping(const TranscriptRecordScratch& scratch) {
        return scratch.records.capacity() <= 1u << 16 && scratch.toolRecords.capacity() <= 1u << 16;
    }
    // The parser's buffers take about 14 bytes per byte of line they have room for.
    static bool worthKeeping(const TranscriptLineDecoder& decoder) { return decoder.capacity() <= transcriptReadChunkBytes; }

    bool fromThread_;
    std::optional<Kept> own_;
};

// What one file parse keeps while it reads: nothing of it outlives the call.
class ParseState {
public:
    ParseState(TranscriptUsageProvider provider, bool includeActivity, TranscriptLineDecoder& decoder, TranscriptRecordScratch& scratch)
        : provider_(provider),
          includeActivity_(includeActivity),
          decoder_(decoder),
          scratch_(scratch),
          records_(scratch.records),
          fractional_(true),
          plain_(false) {
        records_.clear();
        result_.activityParsed = includeActivity;
        if (!includeActivity) return;
        reducer_.emplace(provider);
        scratch.toolRecords.clear();
        reducer_->toolRecords().swap(scratch.toolRecords);
    }
    ~ParseState() {
        records_.clear();
        if (!reducer_) return;
        reducer_->toolRecords().clear();
        reducer_->toolRecords().swap(scratch_.toolRecords);
    }
    ParseState(const ParseState&) = delete;
    ParseState& operator=(const ParseState&) = delete;

    void consume(std::string_view line) {
        if (provider_ == TranscriptUsageProvider::claude) consumeClaude(line);
        else consumeCodex(line);
    }

    TranscriptParseResult finish() {
        if (reducer_) {
            reducer_->finish();
            takeActivity();
        }
        takeRecords();
        return std::move(result_);
    }

    // The records so far; calls still open are left out, their results may lie past the cut.
    TranscriptParseResult partial() {
        if (reducer_) takeActivity();
        takeRecords();
        return std::move(result_);
    }

private:
    void takeRecords() {
        result_.records.assign(std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.end()));
        seen_.clear();
        records_.clear();
    }

    void takeActivity() {
        auto& tools = reducer_->toolRecords();
        result_.toolRecords.assign(std::make_move_iterator(tools.begin()), std::make_move_iterator(tools.end()));
        tools.clear();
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
        const unsigned markers = lineMarkers(line, claudeOpening);
        const bool wantsUsage = markers & claudeUsage;
        std::optional<TranscriptUsageRecord> record;
        if (!includeActivity_) {
            if (!wantsUsage) return;
            auto decoded = decoder_.claudeLine(line, true);
            if (!decoded) return countMalformed();
            record = makeClaudeUsageRecord(*decoded, fractional_, plain_, &texts_);
        } else {
            if (!wantsUsage && !(markers & (claudeToolUse | claudeToolResult))) return;
            auto decoded = decoder_.claudeActivityLine(line, true);
            if (!decoded) return countMalformed();
            reducer_->consumeClaudeLine(*decoded, timestampOf(decoded->timestamp));
            if (!wantsUsage) return;
            record = makeClaudeUsageRecord(*decoded, fractional_, plain_, &texts_);
        }
        if (!record) return;
        records_.push_back(std::move(*record));
        if (records_.back().dedupeIdentity && !seen_.insert(records_.size() - 1).second) records_.pop_back();
    }

    void consumeCodex(std::string_view line) {
        const unsigned markers = lineMarkers(line, codexOpening, codexClosing);
        const bool wantsUsage = markers & (codexTokenCount | codexTurnContext | codexSessionMeta);
        if (!wantsUsage && (!includeActivity_ || !(markers & (codexCall | codexOutput | codexPatchApplyEnd)))) return;
        auto decoded = decoder_.codexLine(line, true);
        if (!decoded) return countMalformed();
        if (includeActivity_) reducer_->consumeCodexLine(*decoded, timestampOf(decoded->timestamp));
        if (!wantsUsage) return;
        if (auto record = makeCodexUsageRecord(*decoded, codexState_, fractional_, plain_))
            records_.push_back(std::move(*record));
    }

    TranscriptUsageProvider provider_;
    bool includeActivity_;
    TranscriptLineDecoder& decoder_;
    TranscriptRecordScratch& scratch_;
    std::vector<TranscriptUsageRecord>& records_;
    TranscriptIsoDateParser fractional_;
    TranscriptIsoDateParser plain_;
    TranscriptParseResult result_;
    std::optional<TranscriptActivityReducer> reducer_;
    // The records kept so far that carry a dedupe identity, by position: no copy of the identity.
    struct IdentityHash {
        const std::vector<TranscriptUsageRecord>* records;
        std::size_t operator()(std::size_t at) const { return (*records)[at].dedupeIdentity->cachedHash(); }
    };
    struct SameIdentity {
        const std::vector<TranscriptUsageRecord>* records;
        bool operator()(std::size_t a, std::size_t b) const { return *(*records)[a].dedupeIdentity == *(*records)[b].dedupeIdentity; }
    };
    std::unordered_set<std::size_t, IdentityHash, SameIdentity> seen_{0, IdentityHash{&records_}, SameIdentity{&records_}};
    TranscriptCodexState codexState_;
    TranscriptTextInterner texts_;
};

}  // namespace

std::uint64_t monotonicNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

void readTranscriptLines(const std::string& path, std::uint64_t deadlineNs, const std::function<void(std::string_view)>& handler,
                         std::int64_t* bytesRead) {
    // Through the workspace reader: a FIFO or device at the name is refused, never waited on,
    // and no more than the size the file had when opened is read.
    auto file = platform::WorkspaceFileReader::open(path, platform::WorkspaceFileReader::unlimited);
    ThreadKept<std::vector<char>> kept;
    std::vector<char>& buffer = kept.get();
    std::size_t length = 0;
    // Inside a line too long to keep: its bytes up to its line feed are dropped as they come.
    bool skippingLongLine = false;
    std::int64_t total = 0;
    if (bytesRead) *bytesRead = 0;
    if (monotonicNowNs() >= deadlineNs) throw TranscriptParseDeadlineExceeded();
    for (;;) {
        // Room for a whole chunk after the carried-over line, and the parser's padding after that.
        if (buffer.size() < length + transcriptReadChunkBytes + TranscriptLineDecoder::padding)
            buffer.resize(length + transcriptReadChunkBytes + TranscriptLineDecoder::padding);
        const std::size_t count = file.readSome(buffer.data() + length, transcriptReadChunkBytes);
        if (count == 0) {
            if (length > 0 && !skippingLongLine) handler(std::string_view(buffer.data(), length));
            return;
        }
        total += static_cast<std::int64_t>(count);
        if (bytesRead) *bytesRead = total;
        std::size_t searchFrom = length;
        length += count;
        std::size_t lineStart = 0;
        const char* data = buffer.data();
        if (skippingLongLine) {
            const auto* feed = static_cast<const char*>(std::memchr(data, '\n', length));
            lineStart = feed ? static_cast<std::size_t>(feed - data) + 1 : length;
            searchFrom = lineStart;
            skippingLongLine = feed == nullptr;
        }
        for (const char* feed = static_cast<const char*>(std::memchr(data + searchFrom, '\n', length - searchFrom)); feed;
             feed = static_cast<const char*>(std::memchr(feed + 1, '\n', static_cast<std::size_t>(data + length - feed - 1)))) {
            const auto position = static_cast<std::size_t>(feed - data);
            // Measured here, as found: most of a line may have been carried over from earlier chunks.
            const std::size_t lineLength = position - lineStart;
            if (lineLength > 0 && lineLength <= transcriptLineLimitBytes) handler(std::string_view(data + lineStart, lineLength));
            lineStart = position + 1;
        }
        if (lineStart > 0) {
            std::memmove(buffer.data(), buffer.data() + lineStart, length - lineStart);
            length -= lineStart;
        }
        if (length > transcriptLineLimitBytes) {
            length = 0;
            skippingLongLine = true;
        }
        if (monotonicNowNs() >= deadlineNs) throw TranscriptParseDeadlineExceeded();
    }
}

TranscriptParseResult parseTranscriptFile(const TranscriptUsageFile& file, bool includeActivity, std::uint64_t deadlineNs) {
    ThreadKept<TranscriptLineDecoder> decoder;
    ThreadKept<TranscriptRecordScratch> scratch;
    ParseState state(file.provider, includeActivity, decoder.get(), scratch.get());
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
