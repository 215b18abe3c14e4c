// The records one Claude Code or Codex transcript line decodes into, and their strict decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::transcripts {

struct TranscriptClaudeUsage {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> cacheReadInputTokens;
    std::optional<std::int64_t> cacheCreationInputTokens;
    std::optional<std::int64_t> outputTokens;
};

struct TranscriptClaudeMessage {
    std::optional<std::string> id;
    std::optional<std::string> model;
    std::optional<TranscriptClaudeUsage> usage;
};

// The fields both Claude line records share: the one view the usage record builder reads.
struct TranscriptClaudeUsageLine {
    std::optional<std::string> type;
    std::optional<std::string> timestamp;
    std::optional<std::string> sessionID;
    std::optional<std::string> requestID;
    std::optional<double> costUSD;
    std::optional<TranscriptClaudeMessage> message;
};

// Decoded when only token usage is wanted.
struct TranscriptClaudeLine : TranscriptClaudeUsageLine {};

struct TranscriptClaudeBlock {
    std::optional<std::string> type;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> toolUseID;
    std::optional<bool> isError;
};

struct TranscriptClaudePatchHunk {
    std::vector<std::string> lines;
};

struct TranscriptClaudeToolUseResult {
    std::optional<std::string> type;
    std::optional<std::string> content;
    std::optional<std::vector<TranscriptClaudePatchHunk>> structuredPatch;
};

// Decoded when tool and code-change activity is wanted too; content and the
// tool-use result are lenient (a bad value empties or removes them).
struct TranscriptClaudeActivityLine : TranscriptClaudeUsageLine {
    std::vector<TranscriptClaudeBlock> content;
    std::optional<TranscriptClaudeToolUseResult> toolUseResult;
};

struct TranscriptCodexUsage {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> cachedInputTokens;
    std::optional<std::int64_t> cacheWriteInputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<std::int64_t> reasoningOutputTokens;

    // An absent count equals only an absent count.
    friend bool operator==(const TranscriptCodexUsage&, const TranscriptCodexUsage&) = default;
};

struct TranscriptCodexInfo {
    std::optional<TranscriptCodexUsage> lastTokenUsage;
};

struct TranscriptCodexChange {
    std::optional<std::string> type;
    std::optional<std::string> content;
    std::optional<std::string> unifiedDiff;
};

struct TranscriptCodexPayload {
    std::optional<std::string> type;
    std::optional<std::string> id;
    std::optional<std::string> sessionID;
    std::optional<std::string> model;
    std::optional<TranscriptCodexInfo> info;
    std::optional<std::string> callID;
    std::optional<std::string> name;
    std::optional<std::string> status;
    std::optional<bool> success;
    std::optional<bool> isError;
    std::optional<std::int64_t> exitCode;
    std::optional<std::vector<std::pair<std::string, TranscriptCodexChange>>> changes;  // by path
};

struct TranscriptCodexLine {
    std::optional<std::string> type;
    std::optional<std::string> timestamp;
    std::optional<TranscriptCodexPayload> payload;
};

// Decodes lines with simdjson; one per file parse, never shared between threads.
// A key that is missing or null reads as absent; a present key of the wrong JSON
// type fails the whole line (nullopt), except in the lenient activity fields.
class TranscriptLineDecoder {
public:
    // The bytes after a padded line must stay readable for the parser's padding
    // (the line reader's buffer guarantees it); others are copied first.
    static constexpr std::size_t padding = 64;

    TranscriptLineDecoder();
    ~TranscriptLineDecoder();
    TranscriptLineDecoder(const TranscriptLineDecoder&) = delete;
    TranscriptLineDecoder& operator=(const TranscriptLineDecoder&) = delete;

    std::optional<TranscriptClaudeLine> claudeLine(std::string_view line, bool padded = false);
    std::optional<TranscriptClaudeActivityLine> claudeActivityLine(std::string_view line, bool padded = false);
    std::optional<TranscriptCodexLine> codexLine(std::string_view line, bool padded = false);

    // The longest line the parser's buffers now hold room for.
    std::size_t capacity() const;

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

}  // namespace tamzil::transcripts
