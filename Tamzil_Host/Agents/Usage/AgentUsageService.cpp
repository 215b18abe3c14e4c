// The usage query: the request's filter, the provider order, and each provider's cache frame around its read.
#include "Tamzil_Host/Agents/Usage/AgentUsageService.hpp"

#include "Platform/Keychain/GenericPasswordSearch.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexAppServerClient.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"

#include "Tamzil_Host/Agents/Usage/CodexAppServerUsage.hpp"
#include "Tamzil_Host/Agents/Usage/CodexSessionLogs.hpp"
#include "Tamzil_Host/Agents/Usage/CopilotUsage.hpp"
#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"

#include <cstdlib>
#include <set>

namespace tamzil::agents {

namespace {

bool asksFor(const std::set<std::string>& asked, const char* provider) { return asked.empty() || asked.count(provider) > 0; }

}  // namespace

std::shared_ptr<AgentUsageService> AgentUsageService::create(Dependencies dependencies) {
    return std::shared_ptr<AgentUsageService>(new AgentUsageService(std::move(dependencies)));
}

AgentUsageService::AgentUsageService(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      claudeCache_(cacheLifetime, dependencies_.now),
      codexCache_(cacheLifetime, dependencies_.now),
      cursorCache_(cacheLifetime, dependencies_.now),
      copilotCache_(cacheLifetime, dependencies_.now) {}

host::EnvironmentMap AgentUsageService::codexAppServerEnvironment(const AgentDetection* detection,
                                                                 host::EnvironmentMap environment) {
    const bool signedIn = detection != nullptr && detection->hasLocalCredential(UsageRecords::codex);
    const auto decision = signedIn ? AuthEnvironment::strip() : AuthEnvironment::inherit();
    return AgentCredentialsService::applyAuthEnvironment(UsageRecords::codex, std::move(environment), decision);
}

boost::asio::awaitable<nlohmann::json> AgentUsageService::callCodexAppServer(host::EnvironmentMap environment, std::string method,
                                                                             nlohmann::json params,
                                                                             std::chrono::milliseconds timeout) {
    const drivers::CodexAppServer::Client client(std::move(environment));
    nlohmann::json result = co_await client.call(std::move(method), std::move(params), timeout);
    co_return result;
}

boost::asio::awaitable<std::optional<std::string>> AgentUsageService::secretServicePassword(std::string service,
                                                                                           std::string account) {
    platform::GenericPasswordSearch::Query query{std::move(service), std::move(account)};
    auto lookup = platform::GenericPasswordSearch::password(std::move(query), AgentCredentialsService::keychainLimit);
    auto password = co_await std::move(lookup);
    co_return password;
}

boost::asio::awaitable<std::optional<std::string>> AgentUsageService::keychainItem(const ClaudeUsage::KeychainPassword& keychainPassword,
                                                                                  std::string service, StartBy startBy) {
    if (!keychainPassword) co_return std::nullopt;
    // A caller past its bound is refused here as at the pool: no look-up begins for it.
    host::refuseWhenLate(startBy);
    auto lookup = keychainPassword(std::move(service));
    auto password = co_await std::move(lookup);
    co_return password;
}

std::optional<std::string> AgentUsageService::hostEnvironmentValue(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

boost::asio::awaitable<v1::agent::UsageResponse> AgentUsageService::usage(v1::agent::UsageRequest request, StartBy startBy) {
    const auto self = shared_from_this();
    const std::set<std::string> asked(request.agent_ids().begin(), request.agent_ids().end());
    v1::agent::UsageResponse response;
    // One after another: the providers never run side by side.
    if (asksFor(asked, UsageRecords::claude)) {
        auto record = co_await claudeUsage(startBy);
        *response.add_agents() = std::move(record);
    }
    if (asksFor(asked, UsageRecords::codex)) {
        auto record = co_await codexUsage(startBy);
        *response.add_agents() = std::move(record);
    }
    if (asksFor(asked, UsageRecords::cursor)) {
        auto record = co_await cursorUsage(startBy);
        *response.add_agents() = std::move(record);
    }
    if (asksFor(asked, UsageRecords::copilot)) {
        auto record = co_await copilotUsage(startBy);
        *response.add_agents() = std::move(record);
    }
    co_return response;
}

boost::asio::awaitable<v1::agent::AgentUsage> AgentUsageService::claudeUsage(StartBy startBy) {
    const auto self = shared_from_this();
    if (auto fresh = claudeCache_.get()) co_return std::move(*fresh);
    const auto home = dependencies_.home;
    const auto now = dependencies_.now;
    std::string service = ClaudeUsage::keychainService;
    auto keychainPassword = co_await keychainItem(dependencies_.keychainPassword, std::move(service), startBy);
    auto local = [home, keychainPassword = std::move(keychainPassword), now] {
        return std::make_pair(ClaudeUsage::claudePlanRecord(home), ClaudeUsage::claudeAccessToken(keychainPassword, home, now()));
    };
    auto read = co_await host::runBlockingWork(dependencies_.blocking, std::move(local), startBy);
    auto& record = read.first;
    std::optional<ClaudeUsage::Windows> windows;
    if (read.second) {
        std::string base = dependencies_.addresses.claudeUsageBaseAddress;
        std::string token = std::move(*read.second);
        windows = co_await ClaudeUsage::fetchClaudeWindows(*dependencies_.https, std::move(base), std::move(token));
    }
    if (windows) {
        record.set_available(true);
        for (auto& window : *windows) *record.add_windows() = std::move(window);
        record.set_captured_at_ms(UsageRecords::epochMs(now()));
        record.set_detail(UsageRecords::claudeLive);
        claudeCache_.set(record);
        lastClaude_.set(record);
        co_return record;
    }
    const auto remembered = lastClaude_.get();
    if (remembered && remembered->windows_size() > 0) {
        *record.mutable_windows() = remembered->windows();
        record.set_captured_at_ms(remembered->captured_at_ms());
        record.set_detail(UsageRecords::claudeRemembered);
    }
    co_return record;
}

boost::asio::awaitable<std::optional<v1::agent::AgentUsage>> AgentUsageService::codexAppServerUsage(StartBy startBy) {
    const auto self = shared_from_this();
    if (!dependencies_.codexAppServer) co_return std::nullopt;
    const auto detection = dependencies_.detection;
    const auto childEnvironment = dependencies_.childEnvironment;
    auto decide = [detection, childEnvironment] { return codexAppServerEnvironment(detection.get(), childEnvironment()); };
    auto environment = co_await host::runBlockingWork(dependencies_.blocking, std::move(decide), startBy);
    nlohmann::json result;
    try {
        std::string method = CodexAppServerUsage::rateLimitsMethod;
        nlohmann::json params = nlohmann::json::object();
        auto call = dependencies_.codexAppServer(std::move(environment), std::move(method), std::move(params),
                                                 CodexAppServerUsage::timeout);
        result = co_await std::move(call);
    } catch (const std::exception&) {
        // Not logged: the session logs stand in, and their record says so.
        co_return std::nullopt;
    }
    co_return CodexAppServerUsage::recordOfResult(result, dependencies_.now());
}

boost::asio::awaitable<v1::agent::AgentUsage> AgentUsageService::codexUsage(StartBy startBy) {
    const auto self = shared_from_this();
    if (auto fresh = codexCache_.get()) co_return std::move(*fresh);
    auto live = co_await codexAppServerUsage(startBy);
    v1::agent::AgentUsage record;
    if (live) {
        record = std::move(*live);
    } else {
        const CodexSessionLogs logs(dependencies_.home);
        auto fromLogs = [logs] { return logs.usageFromSessionLogs(); };
        record = co_await host::runBlockingWork(dependencies_.blocking, std::move(fromLogs), startBy);
    }
    codexCache_.set(record);
    co_return record;
}

boost::asio::awaitable<std::optional<nlohmann::json>> AgentUsageService::cursorCall(const char* method, std::string token) {
    std::string base = dependencies_.addresses.cursorDashboardBaseAddress;
    std::string name = method;
    auto answer = co_await CursorUsage::cursorDashboardCall(*dependencies_.https, std::move(base), std::move(name), std::move(token));
    co_return answer;
}

boost::asio::awaitable<v1::agent::AgentUsage> AgentUsageService::cursorUsage(StartBy startBy) {
    const auto self = shared_from_this();
    if (auto fresh = cursorCache_.get()) co_return std::move(*fresh);
    const auto home = dependencies_.home;
    std::optional<std::string> keychainPassword;
    if (dependencies_.genericPassword) {
        const ClaudeUsage::KeychainPassword byAccount = [genericPassword = dependencies_.genericPassword](std::string service) {
            return genericPassword(std::move(service), CursorUsage::keychainAccount);
        };
        std::string service = CursorUsage::keychainService;
        keychainPassword = co_await keychainItem(byAccount, std::move(service), startBy);
    }
    auto findToken = [keychainPassword = std::move(keychainPassword), home] {
        return CursorUsage::cursorAccessToken(keychainPassword, home);
    };
    const auto token = co_await host::runBlockingWork(dependencies_.blocking, std::move(findToken), startBy);
    if (!token) co_return UsageRecords::unavailable(UsageRecords::cursor, UsageRecords::cursorNoLogin);
    const auto period = co_await cursorCall("GetCurrentPeriodUsage", *token);
    if (!period) co_return UsageRecords::unavailable(UsageRecords::cursor, UsageRecords::cursorUnavailable);
    const auto capturedAt = dependencies_.now();
    const auto plan = co_await cursorCall("GetPlanInfo", *token);
    const auto credits = co_await cursorCall("GetCreditGrantsBalance", *token);
    const auto host = AgentUsageSettings::hostName(dependencies_.addresses.cursorDashboardBaseAddress);
    auto record = CursorUsage::liveRecord(*period, plan, credits, capturedAt, host);
    cursorCache_.set(record);
    co_return record;
}

boost::asio::awaitable<v1::agent::AgentUsage> AgentUsageService::copilotUsage(StartBy startBy) {
    const auto self = shared_from_this();
    if (auto fresh = copilotCache_.get()) co_return std::move(*fresh);
    CopilotUsage::TokenSources sources;
    sources.home = dependencies_.home;
    sources.githubToolPaths = dependencies_.githubToolPaths;
    sources.environmentValue = dependencies_.environmentValue;
    const auto token = co_await CopilotUsage::findGitHubToken(std::move(sources), dependencies_.blocking, startBy);
    if (!token) co_return UsageRecords::unavailable(UsageRecords::copilot, UsageRecords::copilotNoLogin);
    std::string base = dependencies_.addresses.copilotApiBaseAddress;
    const auto host = AgentUsageSettings::hostName(base);
    std::string bearer = *token;
    const auto user = co_await CopilotUsage::fetchCopilotUser(*dependencies_.https, std::move(base), std::move(bearer));
    if (!user) co_return UsageRecords::unavailable(UsageRecords::copilot, UsageRecords::copilotUnavailable);
    auto record = CopilotUsage::liveRecord(*user, dependencies_.now(), host);
    copilotCache_.set(record);
    co_return record;
}

}  // namespace tamzil::agents
