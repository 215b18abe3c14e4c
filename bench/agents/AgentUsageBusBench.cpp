// A cached agent.usage over the bus against system.ping: both families served from their method tables by one host connection.
#include "Tamzil_Host/Agents/Family/AgentsService.hpp"
#include "Tamzil_Host/Agents/Usage/AgentUsageService.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "bench/support/HostBusBench.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tamzil;
using Clock = std::chrono::steady_clock;
using Table = std::map<std::string, host::NetworkHandlers::Handler>;

asio::awaitable<std::string> noStatistics(std::string, std::string, bus::BusRequestContext, std::string) {
    throw std::runtime_error("no statistics in this benchmark");
    co_return std::string();
}

asio::awaitable<void> startHost(std::shared_ptr<bus::BusConnection> connection, std::shared_ptr<bus::BusRpcServer> rpc,
                                const host::BusMethodTable* agents, const host::NetworkHandlers::MethodTable* system) {
    co_await connection->waitUntilConnected();
    bus::BusRpcHandler agentFamily = [agents](std::string method, std::string payload, bus::BusRequestContext context) {
        return bench::serveFromTable(agents, "agent", std::move(method), std::move(payload), std::move(context));
    };
    co_await rpc->registerFamily("agent", std::move(agentFamily));
    bus::BusRpcHandler systemFamily = [system](std::string method, std::string payload, bus::BusRequestContext context) {
        return bench::serveFromTable(system, "system", std::move(method), std::move(payload), std::move(context));
    };
    co_await rpc->registerFamily("system", std::move(systemFamily));
    co_await rpc->start();
}

// One request's time; the reply must be a payload, not an error.
double requestMicros(natsConnection* client, const char* subject, const std::string& payload, std::string* replyOut = nullptr) {
    natsMsg* reply = nullptr;
    const auto start = Clock::now();
    bench::check(natsConnection_Request(&reply, client, subject, payload.data(), static_cast<int>(payload.size()), 5000), subject);
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    const bool failed = natsMsgHeader_Get(reply, "X-Error", nullptr) == NATS_OK;
    if (replyOut != nullptr) replyOut->assign(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    if (failed) throw std::runtime_error(std::string("error reply on ") + subject);
    return took.count();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The three live providers answer from a loopback stand-in; Codex from a session log.
void prepareProviders(tamzil::testing::LocalHttpsServer& web, const std::filesystem::path& home) {
    web.answer("/api/oauth/usage",
               {200, R"({"five_hour":{"utilization":12,"resets_at":"2025-06-01T12:00:00Z"},"seven_day":{"utilization":40}})"});
    web.answer("/aiserver.v1.DashboardService/GetCurrentPeriodUsage",
               {200, R"({"billingCycleEnd":"1767225600000","spendLimitUsage":{"individualUsed":100,"individualLimit":5000},"planUsage":{"totalPercentUsed":30}})"});
    web.answer("/aiserver.v1.DashboardService/GetPlanInfo", {200, R"({"planInfo":{"planName":"Pro"}})"});
    web.answer("/aiserver.v1.DashboardService/GetCreditGrantsBalance", {200, R"({"hasCreditGrants":false})"});
    web.answer("/copilot_internal/user",
               {200, R"({"copilot_plan":"individual","quota_reset_date":"2025-07-01","quota_snapshots":{"premium_interactions":{"entitlement":300,"percent_remaining":40},"chat":{"entitlement":10,"percent_remaining":90}}})"});
    writeFile(home / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"bench","subscriptionType":"max"}})");
    writeFile(home / ".cursor/auth.json", R"({"accessToken":"bench"})");
    writeFile(home / ".config/github-copilot/apps.json", R"({"github.com":{"oauth_token":"bench"}})");
    writeFile(home / ".codex/sessions/rollout.jsonl",
              R"({"timestamp":"2025-06-01T12:00:00Z","payload":{"rate_limits":{"plan_type":"plus","primary":{"used_percent":42,"window_minutes":300},"secondary":{"used_percent":7,"window_minutes":10080}}}})"
              "\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int perVariant = argc > 1 ? std::stoi(argv[1]) : 3'000;
    tamzil::testing::NatsTestServer server;
    tamzil::testing::TemporaryDirectory folder;
    tamzil::testing::LocalHttpsServer web;
    prepareProviders(web, folder.path());

    bench::BenchHost benchHost(server);
    auto& io = benchHost.io;
    auto& blocking = benchHost.blocking;

    agents::AgentUsageService::Dependencies usage;
    usage.blocking = blocking.get_executor();
    usage.https = std::make_shared<platform::HttpsClient>(io.get_executor(), platform::HttpsClient::Trust{web.certificate()});
    usage.addresses = {web.url(""), web.url(""), web.url("")};
    usage.home = folder.path();
    // A clock that stands still: the records, once read, stay cached for the whole run.
    const auto frozen = std::chrono::system_clock::now();
    usage.now = [frozen] { return frozen; };
    usage.environmentValue = [](const char*) { return std::optional<std::string>(); };
    usage.githubToolPaths = {};
    usage.genericPassword = nullptr;
    usage.codexAppServer = nullptr;
    agents::AgentsService family({nullptr, nullptr, agents::AgentUsageService::create(std::move(usage)), nullptr, nullptr});
    host::PublicIPCache publicAddress(io.get_executor());
    const auto& systemTable = host::NetworkHandlers::methodTable(publicAddress, &noStatistics);

    asio::co_spawn(io, startHost(benchHost.connection, benchHost.rpc, &family.methodTable(), &systemTable), asio::use_future).get();
    natsConnection* client = bench::connectRaw(server);

    const char* usageSubject = "rpc.user-1.mac-1.agent.usage";
    const char* pingSubject = "rpc.user-1.mac-1.system.ping";
    const std::string usagePayload = v1::agent::UsageRequest().SerializeAsString();
    const std::string pingPayload = v1::system::PingRequest().SerializeAsString();
    // Warm up until the host answers; the first usage call reads every provider and fills the caches.
    std::string first;
    for (int attempt = 0;; ++attempt) {
        try {
            requestMicros(client, usageSubject, usagePayload, &first);
            break;
        } catch (const std::exception&) {
            if (attempt > 100) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    v1::agent::UsageResponse answered;
    answered.ParseFromString(first);
    int live = 0;
    for (const auto& agent : answered.agents()) live += agent.available() && agent.windows_size() > 0 ? 1 : 0;
    std::printf("agent.usage: %d records, %d with windows, %zu bytes\n", answered.agents_size(), live, first.size());
    if (live != 4) throw std::runtime_error("the providers did not all answer");
    const int readsAfterPriming = web.requests("/copilot_internal/user");
    for (int i = 0; i < 200; ++i) {
        requestMicros(client, usageSubject, usagePayload);
        requestMicros(client, pingSubject, pingPayload);
    }

    // 1,000 requests per second, the variants in turn.
    std::vector<double> usageTimes;
    std::vector<double> pingTimes;
    auto next = Clock::now();
    for (int i = 0; i < 2 * perVariant; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(1000);
        if (i % 2 == 0) usageTimes.push_back(requestMicros(client, usageSubject, usagePayload));
        else pingTimes.push_back(requestMicros(client, pingSubject, pingPayload));
    }
    if (web.requests("/copilot_internal/user") != readsAfterPriming) throw std::runtime_error("a cached read went to the provider");

    const double usageP50 = bench::percentile(usageTimes, 0.50), usageP99 = bench::percentile(usageTimes, 0.99);
    const double pingP50 = bench::percentile(pingTimes, 0.50), pingP99 = bench::percentile(pingTimes, 0.99);
    std::printf("agent.usage, four cached records, %d requests at 1000/s: p50 %.1f us  p99 %.1f us\n", perVariant, usageP50,
                usageP99);
    std::printf("system.ping:                                       p50 %.1f us  p99 %.1f us\n", pingP50, pingP99);
    std::printf("ratio usage/ping: p50 %.2fx  p99 %.2fx (aim: p50 within 1.3x)\n", usageP50 / pingP50, usageP99 / pingP99);

    natsConnection_Destroy(client);
    benchHost.stop();
    return usageP50 <= 1.3 * pingP50 ? 0 : 1;
}
