// Pairs the tool calls of one transcript file with their results and measures code changes.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptLineModels.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tamzil::transcripts {

class TranscriptActivityReducer {
public:
    static constexpr std::size_t maxPendingCalls = 100'000;

    explicit TranscriptActivityReducer(TranscriptUsageProvider provider) : provider_(provider) {}

    void consumeClaudeLine(const TranscriptClaudeActivityLine& line, std::optional<std::int64_t> timestampMs);
    void consumeCodexLine(const TranscriptCodexLine& line, std::optional<std::int64_t> timestampMs);
    // Calls still open become incomplete calls; nothing stays open or resolved.
    void finish();

    std::vector<TranscriptToolRecord>& toolRecords() { return toolRecords_; }
    std::vector<TranscriptCodeChangeRecord>& codeChangeRecords() { return codeChangeRecords_; }
    std::int64_t issues() const { return issues_; }
    std::size_t pendingCalls() const { return pending_.size(); }

    static std::string normalizeClaudeTool(std::string_view name);
    static std::string normalizeCodexTool(std::string_view name);
    // The tool name of a Codex call item, or nullopt when the item is not a call.
    static std::optional<std::string> codexCallToolName(std::string_view type, const std::optional<std::string>& name);
    static bool isDeferredCodexCall(std::string_view type);
    static std::optional<TranscriptToolOutcome> codexOutcome(const TranscriptCodexPayload& payload);
    static std::int64_t countLines(std::string_view text);
    static std::pair<std::int64_t, std::int64_t> countUnifiedDiff(std::string_view text);

private:
    struct PendingCall {
        TranscriptPrehashedText model;
        TranscriptPrehashedText tool;
        std::int64_t startedAtMs = 0;
        bool isEdit = false;
    };

    std::string callKey(std::string_view identifier) const;
    void admitCall(const std::string& identifier, const std::string& model, std::string tool, std::int64_t startedAtMs, bool isEdit);
    void resolveCall(const std::string& identifier, TranscriptToolOutcome outcome);
    void closeCall(std::unordered_map<std::string, PendingCall>::iterator call, TranscriptToolOutcome outcome);
    void recordClaudeEdit(const TranscriptPrehashedText& model, const TranscriptClaudeToolUseResult* editResult, std::int64_t timeMs);
    void recordPatchApplication(const TranscriptCodexPayload& payload, std::optional<std::int64_t> timestampMs);
    void appendChange(std::int64_t timeMs, const TranscriptPrehashedText& model, std::int64_t added, std::int64_t deleted, bool measured);

    TranscriptUsageProvider provider_;
    std::unordered_map<std::string, PendingCall> pending_;
    std::unordered_set<std::string> resolved_;
    std::string sessionID_;
    std::string model_;
    std::vector<TranscriptToolRecord> toolRecords_;
    std::vector<TranscriptCodeChangeRecord> codeChangeRecords_;
    TranscriptTextInterner texts_;  // model and tool texts
    std::int64_t issues_ = 0;
};

}  // namespace tamzil::transcripts
