// The Claude usage record: the Claude Code login's token, the OAuth usage endpoint, and the plan and tier of its local files.
#pragma once

#include "Platform/Http/HttpsClient.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::agents {

class ClaudeUsage {
public:
    static constexpr const char* keychainService = "Claude Code-credentials";

    // The password of the current user's item of a service, awaited; nothing when there is none.
    using KeychainPassword = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string service)>;
    using Windows = std::vector<v1::agent::RateLimitWindow>;

    // Blocking: the plan and tier that ~/.claude/.credentials.json and ~/.claude.json name, without windows.
    static v1::agent::AgentUsage claudePlanRecord(const std::filesystem::path& home);
    // Blocking: the unexpired access token of the keychain item's text (looked up before),
    // else of ~/.claude/.credentials.json (where Claude Code keeps its login on Linux). Never logged or kept.
    static std::optional<std::string> claudeAccessToken(const std::optional<std::string>& keychainPassword,
                                                        const std::filesystem::path& home,
                                                        std::chrono::system_clock::time_point now);
    // The windows of the usage endpoint's answer; nothing when it has none or the request fails.
    static boost::asio::awaitable<std::optional<Windows>> fetchClaudeWindows(platform::HttpsClient& client,
                                                                            std::string baseAddress, std::string token);
    // The windows of an answer: its limits, else its five_hour and seven_day members.
    static Windows windowsOfReply(const nlohmann::json& reply);
};

}  // namespace tamzil::agents
