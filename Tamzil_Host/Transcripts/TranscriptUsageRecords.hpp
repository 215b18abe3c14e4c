// One decoded transcript line to at most one token usage record.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptLineModels.hpp"
#include "Tamzil_Host/Transcripts/TranscriptTimestamp.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

namespace tamzil::transcripts {

inline constexpr std::size_t maxModelNameBytes = 512;
inline constexpr std::size_t maxIdentifierBytes = 1024;

// The five counts of the last token-count event a Codex file counted.
using TranscriptCodexUsageSignature = TranscriptCodexUsage;

// What the parser remembers while it reads one Codex file.
struct TranscriptCodexState {
    std::string model;
    std::string sessionID;
    std::optional<TranscriptCodexUsageSignature> lastUsageSignature;
    TranscriptTextInterner texts;  // the records' model and session texts
};

// texts, when given, supplies the model and session texts: one per distinct value for a whole file.
std::optional<TranscriptUsageRecord> makeClaudeUsageRecord(const TranscriptClaudeUsageLine& line,
                                                           TranscriptIsoDateParser& fractionalParser,
                                                           TranscriptIsoDateParser& plainParser, TranscriptTextInterner* texts = nullptr);

std::optional<TranscriptUsageRecord> makeCodexUsageRecord(const TranscriptCodexLine& line, TranscriptCodexState& state,
                                                          TranscriptIsoDateParser& fractionalParser,
                                                          TranscriptIsoDateParser& plainParser);

}  // namespace tamzil::transcripts
