// Transcript lines and files written by the tests: Claude Code and Codex forms.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace tamzil::testing {

struct ClaudeTurn {
    std::string timestamp;
    std::string model = "claude-sonnet-4";
    std::string messageId;
    std::string requestId;
    std::string sessionId = "session-a";
    long long input = 100, cacheRead = 1000, cacheCreation = 50, output = 20;
};

std::string claudeAssistantLine(const ClaudeTurn& turn);
std::string claudeToolUseLine(const std::string& timestamp, const std::string& id, const std::string& name,
                              const std::string& sessionId = "session-a", const std::string& model = "claude-sonnet-4");
std::string claudeToolResultLine(const std::string& timestamp, const std::string& id, const nlohmann::json& toolUseResult,
                                 bool isError = false, const std::string& sessionId = "session-a");

std::string codexSessionMeta(const std::string& timestamp, const std::string& sessionId);
std::string codexTurnContext(const std::string& timestamp, const std::string& model);
std::string codexTokenCount(const std::string& timestamp, long long input, long long cached, long long output, long long reasoning = 0);
std::string codexItem(const std::string& timestamp, const nlohmann::json& payload);

void writeLines(const std::filesystem::path& file, const std::vector<std::string>& lines, bool finalFeed = true);
void appendLines(const std::filesystem::path& file, const std::vector<std::string>& lines);

}  // namespace tamzil::testing
