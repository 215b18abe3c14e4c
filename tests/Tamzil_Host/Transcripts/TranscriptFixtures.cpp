// Builders of transcript fixture lines and files.
#include "tests/Tamzil_Host/Transcripts/TranscriptFixtures.hpp"

#include <fstream>

namespace tamzil::testing {

using nlohmann::json;

std::string claudeAssistantLine(const ClaudeTurn& turn) {
    json message{{"model", turn.model},
                 {"role", "assistant"},
                 {"content", json::array({{{"type", "text"}, {"text", "Here is the change you asked for."}}})},
                 {"usage",
                  {{"input_tokens", turn.input},
                   {"cache_read_input_tokens", turn.cacheRead},
                   {"cache_creation_input_tokens", turn.cacheCreation},
                   {"output_tokens", turn.output}}}};
    if (!turn.messageId.empty()) message["id"] = turn.messageId;
    json line{{"type", "assistant"}, {"timestamp", turn.timestamp}, {"sessionId", turn.sessionId}, {"message", message}};
    if (!turn.requestId.empty()) line["requestId"] = turn.requestId;
    return line.dump();
}

std::string claudeToolUseLine(const std::string& timestamp, const std::string& id, const std::string& name, const std::string& sessionId,
                              const std::string& model) {
    return json{{"type", "assistant"},
                {"timestamp", timestamp},
                {"sessionId", sessionId},
                {"message",
                 {{"model", model}, {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}})}}}}
        .dump();
}

std::string claudeToolResultLine(const std::string& timestamp, const std::string& id, const json& toolUseResult, bool isError,
                                 const std::string& sessionId) {
    json line{{"type", "user"},
              {"timestamp", timestamp},
              {"sessionId", sessionId},
              {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", isError}}})}}}};
    if (!toolUseResult.is_null()) line["toolUseResult"] = toolUseResult;
    return line.dump();
}

std::string codexSessionMeta(const std::string& timestamp, const std::string& sessionId) {
    return json{{"type", "session_meta"}, {"timestamp", timestamp}, {"payload", {{"id", sessionId}, {"cwd", "/work"}}}}.dump();
}

std::string codexTurnContext(const std::string& timestamp, const std::string& model) {
    return json{{"type", "turn_context"}, {"timestamp", timestamp}, {"payload", {{"model", model}, {"cwd", "/work"}}}}.dump();
}

std::string codexTokenCount(const std::string& timestamp, long long input, long long cached, long long output, long long reasoning) {
    return json{{"type", "event_msg"},
                {"timestamp", timestamp},
                {"payload",
                 {{"type", "token_count"},
                  {"info",
                   {{"last_token_usage",
                     {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output},
                      {"reasoning_output_tokens", reasoning}}}}}}}}
        .dump();
}

std::string codexItem(const std::string& timestamp, const json& payload) {
    return json{{"type", "response_item"}, {"timestamp", timestamp}, {"payload", payload}}.dump();
}

void writeLines(const std::filesystem::path& file, const std::vector<std::string>& lines, bool finalFeed) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out << lines[i];
        if (finalFeed || i + 1 < lines.size()) out << '\n';
    }
}

void appendLines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    for (const auto& line : lines) out << line << '\n';
}

}  // namespace tamzil::testing
