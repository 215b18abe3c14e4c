// One decoded transcript line to at most one token usage record.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptLineModels.hpp"
#include "Tamzil_Host/Transcripts/TranscriptTimestamp.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

namespace tamzil::transcripts {

inline constexpr std::size_t maxModelNameBytes = 512;
inline constexpr std::size_t maxIdentifierBytes = 1024;

struct TranscriptCodexUsageSignature {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> cachedInputTokens;
    std::optional<std::int64_t> cacheWriteInputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<std::int64_t> reasoningOutputTokens;

    friend bool operator==(const TranscriptCodexUsageSignature&, const TranscriptCodexUsageSignature&) = default;
};

// What the parser remembers while it reads one Codex file.
struct TranscriptCodexState {
    std::string model;
    std::string sessionID;
    std::optional<TranscriptCodexUsageSignature> lastUsageSignature;
};

std::optional<TranscriptUsageRecord> makeClaudeUsageRecord(const TranscriptClaudeUsageLine& line,
                                                           TranscriptIsoDateParser& fractionalParser,
                                                           TranscriptIsoDateParser& plainParser);

std::optional<TranscriptUsageRecord> makeCodexUsageRecord(const TranscriptCodexLine& line, TranscriptCodexState& state,
                                                          TranscriptIsoDateParser& fractionalParser,
                                                          TranscriptIsoDateParser& plainParser);

}  // namespace tamzil::transcripts
