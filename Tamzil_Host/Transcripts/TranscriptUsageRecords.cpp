// Usage records of Claude assistant lines and Codex token-count events.
#include "Tamzil_Host/Transcripts/TranscriptUsageRecords.hpp"

#include <cmath>

namespace tamzil::transcripts {
namespace {

std::int64_t positiveOrZero(const std::optional<std::int64_t>& count) { return count && *count > 0 ? *count : 0; }

bool tooLong(const std::optional<std::string>& text, std::size_t limit) { return text && text->size() > limit; }

}  // namespace

std::optional<TranscriptUsageRecord> makeClaudeUsageRecord(const TranscriptClaudeUsageLine& line,
                                                           TranscriptIsoDateParser& fractionalParser,
                                                           TranscriptIsoDateParser& plainParser, TranscriptTextInterner* texts) {
    if (line.type != "assistant") return std::nullopt;
    if (!line.message || !line.message->usage) return std::nullopt;
    if (!line.timestamp) return std::nullopt;
    const auto timestampMs = parseTranscriptTimestamp(*line.timestamp, fractionalParser, plainParser);
    if (!timestampMs) return std::nullopt;
    const auto& message = *line.message;
    if (!message.model || message.model->empty() || message.model->size() > maxModelNameBytes) return std::nullopt;
    if (tooLong(line.sessionID, maxIdentifierBytes) || tooLong(message.id, maxIdentifierBytes) ||
        tooLong(line.requestID, maxIdentifierBytes))
        return std::nullopt;

    TranscriptUsageRecord record;
    record.provider = TranscriptUsageProvider::claude;
    record.timestampMs = *timestampMs;
    auto text = [texts](const std::string& value) { return texts ? texts->text(value) : TranscriptPrehashedText(value); };
    record.modelKey = text(*message.model);
    if (line.sessionID && !line.sessionID->empty()) record.sessionKey = text(*line.sessionID);
    const auto& usage = *message.usage;
    record.totals.uncachedInputTokens = positiveOrZero(usage.inputTokens);
    record.totals.cachedInputTokens = positiveOrZero(usage.cacheReadInputTokens);
    record.totals.cacheCreationTokens = positiveOrZero(usage.cacheCreationInputTokens);
    record.totals.outputTokens = positiveOrZero(usage.outputTokens);
    if (line.costUSD && std::isfinite(*line.costUSD) && *line.costUSD >= 0) record.reportedCostUSD = *line.costUSD;
    if (message.id || line.requestID) {
        std::string identity;
        identity.reserve((message.id ? message.id->size() : 0) + 1 + (line.requestID ? line.requestID->size() : 0));
        if (message.id) identity += *message.id;
        identity += ':';
        if (line.requestID) identity += *line.requestID;
        record.dedupeIdentity = TranscriptPrehashedText(std::move(identity));
    }
    return record;
}

std::optional<TranscriptUsageRecord> makeCodexUsageRecord(const TranscriptCodexLine& line, TranscriptCodexState& state,
                                                          TranscriptIsoDateParser& fractionalParser,
                                                          TranscriptIsoDateParser& plainParser) {
    if (!line.payload) return std::nullopt;
    const auto& payload = *line.payload;
    if (line.type == "session_meta") {
        if (payload.id) state.sessionID = *payload.id;
        else if (payload.sessionID) state.sessionID = *payload.sessionID;
        return std::nullopt;
    }
    if (line.type == "turn_context") {
        if (payload.model) state.model = *payload.model;
        return std::nullopt;
    }
    if (payload.type != "token_count" || !payload.info || !payload.info->lastTokenUsage) return std::nullopt;
    if (!line.timestamp) return std::nullopt;
    const auto timestampMs = parseTranscriptTimestamp(*line.timestamp, fractionalParser, plainParser);
    if (!timestampMs) return std::nullopt;
    if (state.model.empty() || state.model.size() > maxModelNameBytes || state.sessionID.size() > maxIdentifierBytes)
        return std::nullopt;

    const auto& usage = *payload.info->lastTokenUsage;
    const TranscriptCodexUsageSignature& signature = usage;
    if (state.lastUsageSignature && *state.lastUsageSignature == signature) return std::nullopt;
    state.lastUsageSignature = signature;

    const std::int64_t input = positiveOrZero(usage.inputTokens);
    const std::int64_t cached = positiveOrZero(usage.cachedInputTokens);
    const std::int64_t cacheWrite = positiveOrZero(usage.cacheWriteInputTokens);
    const std::int64_t output = positiveOrZero(usage.outputTokens);
    std::int64_t uncached = cached > input ? 0 : input - cached;
    uncached = cacheWrite > uncached ? 0 : uncached - cacheWrite;
    std::int64_t reasoning = 0;
    if (usage.reasoningOutputTokens) reasoning = std::min(std::max<std::int64_t>(*usage.reasoningOutputTokens, 0), output);

    const std::int64_t total = saturatingAdd(saturatingAdd(saturatingAdd(uncached, cached), cacheWrite), output);
    if (total == 0) return std::nullopt;

    TranscriptUsageRecord record;
    record.provider = TranscriptUsageProvider::codex;
    record.timestampMs = *timestampMs;
    record.modelKey = state.texts.text(state.model);
    if (!state.sessionID.empty()) record.sessionKey = state.texts.text(state.sessionID);
    record.totals = {uncached, cached, cacheWrite, output, reasoning};
    return record;
}

}  // namespace tamzil::transcripts
