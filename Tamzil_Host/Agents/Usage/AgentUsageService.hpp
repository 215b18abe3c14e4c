// The agents' usage windows: one record per provider, read live (Codex also from its session logs) and kept 60 s.
#pragma once

#include "Platform/Http/HttpsClient.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentDetection.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Agents/Usage/AgentUsageSettings.hpp"
#include "Platform/Files/StandardFolders.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Agents/Usage/ClaudeUsage.hpp"
#include "Tamzil_Host/Agents/Usage/CopilotUsage.hpp"
#include "Tamzil_Host/Agents/Usage/CursorUsage.hpp"
#include "Tamzil_Host/Agents/Usage/LastValue.hpp"
#include "Tamzil_Host/Agents/Usage/TimedCache.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::agents {

class AgentUsageService : public std::enable_shared_from_this<AgentUsageService> {
public:
    using Clock = std::chrono::system_clock;
    // One call of a Codex app-server started with the given environment (method,
    // params, time limit); the call's result, or an exception on any failure.
    using CodexAppServerCall = std::function<boost::asio::awaitable<nlohmann::json>(
        host::EnvironmentMap environment, std::string method, nlohmann::json params, std::chrono::milliseconds)>;

    static constexpr std::chrono::seconds cacheLifetime{60};

    struct Dependencies {
        // File reads, keychain look-ups and the GitHub tool run here, never on the caller's executor.
        boost::asio::any_io_executor blocking;
        std::shared_ptr<platform::HttpsClient> https;
        AgentUsageSettings addresses = AgentUsageSettings::fromEnvironment();
        std::filesystem::path home = platform::StandardFolders::home();
        // Wall clock of capture times and of the caches' age.
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // The host environment's value of a variable (GH_TOKEN, GITHUB_TOKEN).
        std::function<std::optional<std::string>(const char*)> environmentValue = &AgentUsageService::hostEnvironmentValue;
        std::vector<std::filesystem::path> githubToolPaths = CopilotUsage::defaultGitHubToolPaths();
        // Awaited keychain look-ups, which hold no thread of the blocking executor: by service
        // and account (the Secret Service's generic passwords, 3 s at most), and the current
        // user's item of a service.
        CursorUsage::GenericPassword genericPassword = &AgentUsageService::secretServicePassword;
        ClaudeUsage::KeychainPassword keychainPassword;
        // A one-shot Codex app-server client by default; absent: the session logs answer.
        CodexAppServerCall codexAppServer = &AgentUsageService::callCodexAppServer;
        // Whether Codex has its own login here; absent counts as none.
        std::shared_ptr<const AgentDetection> detection;
        // The environment children start from.
        std::function<host::EnvironmentMap()> childEnvironment = [] { return host::childProcessEnvironment(); };
    };

    static std::shared_ptr<AgentUsageService> create(Dependencies dependencies);

    // Past startBy (the request's queue bound) no step begins on the blocking executor: the
    // call then fails with the budget's refusal, as a call refused in the queue does.
    using StartBy = std::optional<platform::TimerClock::time_point>;

    // One record per provider asked for (all four for none), in the order claude,
    // codex, cursor, copilot; ids are compared exactly. Never fails otherwise.
    boost::asio::awaitable<v1::agent::UsageResponse> usage(v1::agent::UsageRequest request, StartBy startBy = std::nullopt);

    boost::asio::awaitable<v1::agent::AgentUsage> claudeUsage(StartBy startBy = std::nullopt);
    boost::asio::awaitable<v1::agent::AgentUsage> codexUsage(StartBy startBy = std::nullopt);
    boost::asio::awaitable<v1::agent::AgentUsage> cursorUsage(StartBy startBy = std::nullopt);
    boost::asio::awaitable<v1::agent::AgentUsage> copilotUsage(StartBy startBy = std::nullopt);

    // The live Codex record, nothing when the app-server cannot tell a window.
    boost::asio::awaitable<std::optional<v1::agent::AgentUsage>> codexAppServerUsage(StartBy startBy = std::nullopt);

    // Blocking: the child environment without OPENAI_API_KEY when Codex has its own
    // login here, so that the app-server reports the limits of that login.
    static host::EnvironmentMap codexAppServerEnvironment(const AgentDetection* detection, host::EnvironmentMap environment);

    // One call of `codex app-server` run with the environment (the one-shot client).
    static boost::asio::awaitable<nlohmann::json> callCodexAppServer(host::EnvironmentMap environment, std::string method,
                                                                     nlohmann::json params, std::chrono::milliseconds timeout);

    // The Secret Service's generic password of a service and account, awaited on no pool thread.
    static boost::asio::awaitable<std::optional<std::string>> secretServicePassword(std::string service, std::string account);

    // The host's own environment variable, nothing when unset.
    static std::optional<std::string> hostEnvironmentValue(const char* variable);

private:
    explicit AgentUsageService(Dependencies dependencies);
    // The keychain item of a service, awaited where the caller runs; refused past startBy.
    static boost::asio::awaitable<std::optional<std::string>> keychainItem(const ClaudeUsage::KeychainPassword& keychainPassword,
                                                                          std::string service, StartBy startBy);
    // One dashboard question with the given token; the token is only a parameter, never kept.
    boost::asio::awaitable<std::optional<nlohmann::json>> cursorCall(const char* method, std::string token);

    using Cache = TimedCache<v1::agent::AgentUsage>;

    Dependencies dependencies_;
    Cache claudeCache_;
    Cache codexCache_;
    Cache cursorCache_;
    Cache copilotCache_;
    LastValue<v1::agent::AgentUsage> lastClaude_;
};

}  // namespace tamzil::agents
