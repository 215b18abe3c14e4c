// The GitHub Copilot usage record: a GitHub token found on this computer, the Copilot user endpoint, its quotas as windows.
#pragma once

#include "Platform/Http/HttpsClient.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::agents {

class CopilotUsage {
public:
    struct TokenSources {
        std::filesystem::path home;
        // The GitHub command-line tool's paths, tried in order when executable.
        std::vector<std::filesystem::path> githubToolPaths = defaultGitHubToolPaths();
        // The host environment's value of a variable.
        std::function<std::optional<std::string>(const char*)> environmentValue;
    };

    static std::vector<std::filesystem::path> defaultGitHubToolPaths();

    // What the files say, read on a pool thread: a token found there, else the tools to ask.
    struct LocalLook {
        std::optional<std::string> fileToken;
        std::vector<std::filesystem::path> tools;
    };
    static LocalLook lookOnDisk(const TokenSources& sources);

    // The files read on `blocking` (not begun past startBy: the budget's refusal), then up to
    // three runs of the GitHub tool of 4 s each, awaited without holding a thread, then the
    // environment. The token is a secret: it goes only into the request's authorization header.
    static boost::asio::awaitable<std::optional<std::string>> findGitHubToken(
        TokenSources sources, boost::asio::any_io_executor blocking,
        std::optional<platform::TimerClock::time_point> startBy = std::nullopt);
    // The endpoint's object, or nothing.
    static boost::asio::awaitable<std::optional<nlohmann::json>> fetchCopilotUser(platform::HttpsClient& client,
                                                                                  std::string baseAddress, std::string token);
    // Seconds since the epoch of an internet date-time or a bare "yyyy-MM-dd" (midnight UTC).
    static std::optional<std::int64_t> parseQuotaResetDate(std::string_view text);
    // The live record of the endpoint's object, read at capturedAt from the given API host.
    static v1::agent::AgentUsage liveRecord(const nlohmann::json& user, std::chrono::system_clock::time_point capturedAt,
                                            const std::string& apiHost);
};

}  // namespace tamzil::agents
