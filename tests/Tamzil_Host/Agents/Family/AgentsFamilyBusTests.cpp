// The agent family end to end: a phone's calls over a real nats-server through the host bus's agent path.
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentDetection.hpp"
#include "Tamzil_Host/Agents/Family/AgentResetCreditService.hpp"
#include "Tamzil_Host/Agents/Family/AgentsService.hpp"
#include "Tamzil_Host/Agents/Usage/AgentUsageService.hpp"
#include "Tamzil_Host/Transcripts/AgentTranscriptUsageService.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsagePricingStore.hpp"
#include "tests/Platform/SecretServiceSession.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "Tamzil_Host/HostBus/HostServiceFamilies.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tamzil::host::testing {
namespace {

namespace agent = v1::agent;
using nlohmann::json;

asio::awaitable<std::optional<std::string>> noPassword() { co_return std::nullopt; }

// The family's services over a temporary home. A base listed before the bus
// fixture, so that they outlive its io_context and what it still holds.
struct AgentServicesHolder {
    tamzil::testing::SecretServiceSession busWithoutSecrets{false};
    tamzil::testing::AgentHomeFolder home;
    asio::thread_pool pool{4};
    std::shared_ptr<platform::CapturingSystemLog> serviceLog = std::make_shared<platform::CapturingSystemLog>();
    RemoteLogger serviceLogger{serviceLog};
    ~AgentServicesHolder() { pool.join(); }
};

class AgentsFamilyTest : protected AgentServicesHolder, public HostBusTest {
protected:
    ~AgentsFamilyTest() override { pool.join(); }

    void makeAgents() {
        home.installFakeCodex();
        auto environment = [this] { return home.childEnvironment(); };
        auto detection = std::make_shared<agents::AgentDetection>(
            agents::AgentDetection::Dependencies{pool.get_executor(), home.path(), environment});
        auto credentials = std::make_shared<agents::AgentCredentialsService>(
            agents::AgentCredentialsService::Dependencies{pool.get_executor(), home.path(), &serviceLogger}, detection);

        agents::AgentUsageService::Dependencies usage;
        usage.blocking = pool.get_executor();
        usage.https = std::make_shared<platform::HttpsClient>(io.get_executor());
        usage.home = home.path();
        usage.environmentValue = [](const char*) { return std::optional<std::string>(); };
        usage.githubToolPaths = {};
        usage.genericPassword = [](std::string, std::string) { return noPassword(); };
        usage.keychainPassword = [](std::string) { return noPassword(); };
        usage.detection = detection;
        usage.childEnvironment = environment;

        transcripts::TranscriptUsageScanner::Options scanning;
        scanning.home = home.path();
        scanning.cacheFolder = home.path() / "caches";
        // Catalogues nobody serves: the report goes out unpriced.
        auto pricing = transcripts::TranscriptUsagePricingStore::create(
            io.get_executor(), serviceLogger,
            {"https://127.0.0.1:9/api.json", "https://127.0.0.1:9/prices.json", {}, home.path() / "caches" / "rates.json",
             [] { return std::int64_t(1'750'000'000'000); }});
        auto resets = std::make_shared<agents::AgentResetCreditService>(
            agents::AgentResetCreditService::Dependencies{pool.get_executor(), credentials, environment});
        agents = std::make_unique<agents::AgentsService>(agents::AgentsService::Services{
            detection, credentials, agents::AgentUsageService::create(std::move(usage)),
            transcripts::AgentTranscriptUsageService::create(io.get_executor(), serviceLogger, std::move(pricing), scanning),
            std::move(resets)});
    }

    asio::awaitable<void> bringUp() {
        makeAgents();
        auto d = dependencies();
        d.families.agents = &agents->methodTable();
        co_await bringUpSignedIn(std::move(d));
    }

    asio::awaitable<bus::BusMessage> call(std::string method, std::string payload) {
        bus::BusMessage reply =
            co_await phoneClient(true).call(hostId, "agent." + method, std::move(payload), std::nullopt, BusSeconds(30));
        co_return reply;
    }

    template <class Message>
    static Message decoded(const bus::BusMessage& reply) {
        return proto::decode<Message>(reply.payload);
    }

    // The paired phone's signed calls, made as a service rather than a user.
    bus::BusRpcClient serviceClient() {
        return bus::BusRpcClient(phone, bus::BusClientType::service, [this](std::string, std::string method, std::string payload) {
            return signatureHeaders(std::move(method), std::move(payload));
        });
    }

    std::vector<std::string> credentialLines() const { return serviceLog->lines("agent-credentials"); }

    std::unique_ptr<agents::AgentsService> agents;
};

constexpr const char* codexLogin = R"({"tokens":{"access_token":"sk-secret-value"}})";

json servedCodexLogin() { return json{{"data", codexLogin}, {"file_path", "~/.codex/auth.json"}, {"source", "file"}}; }

std::string resetsRequest() {
    agent::AgentResetCreditsRequest request;
    request.add_agent_ids(" codex ");
    request.add_agent_ids("cursor");
    return request.SerializeAsString();
}

std::string resetRequest(const std::string& agentId) {
    agent::AgentResetRequest request;
    request.set_agent_id(agentId);
    request.set_credit_id("c1");
    return request.SerializeAsString();
}

std::string transcriptWindow() {
    agent::TranscriptUsageRequest request;
    request.set_since_day("2024-03-10");
    request.set_until_day("2024-03-10");
    request.set_time_zone("UTC");
    return request.SerializeAsString();
}

TEST_F(AgentsFamilyTest, EveryRowAnswersAPairedPhone) {
    home.writeProgram(".local/bin/claude");
    home.writeFile(".codex/auth.json", codexLogin);
    home.writeFile("answer", R"({"jsonrpc":"2.0","id":2,"result":{"rateLimitResetCredits":{"availableCount":1,)"
                             R"("credits":[{"id":"c1","status":"available"}]}}})" "\n");
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();

        const bus::BusMessage installedReply = co_await call("list_installed", "");
        const auto installed = decoded<agent::ListInstalledResponse>(installedReply);
        EXPECT_EQ(installed.agents_size(), 5);
        EXPECT_EQ(installed.agents(0).binary_path(), (home.path() / ".local/bin/claude").string());
        EXPECT_TRUE(installed.agents(1).auth_setup());
        EXPECT_EQ(installed.agents(4).id(), "tamzil");

        const bus::BusMessage usageReply = co_await call("usage", "");
        const auto usage = decoded<agent::UsageResponse>(usageReply);
        EXPECT_EQ(usage.agents_size(), 4);
        EXPECT_EQ(usage.agents(0).agent_id(), "claude");
        EXPECT_EQ(usage.agents(3).agent_id(), "copilot");

        const bus::BusMessage transcriptReply = co_await call("transcript_usage", transcriptWindow());
        EXPECT_NO_THROW(decoded<agent::TranscriptUsageResponse>(transcriptReply));
        const std::string truncated = co_await outcome(phoneClient(true), "agent.transcript_usage", "\x0a\x03\x32\x30");
        EXPECT_TRUE(truncated.starts_with("INTERNAL: ")) << truncated;

        const bus::BusMessage creditsReply = co_await call("resets", resetsRequest());
        const auto credits = decoded<agent::AgentResetCreditsResponse>(creditsReply);
        EXPECT_EQ(credits.agents_size(), 2);
        EXPECT_EQ(credits.agents(0).available_count(), 1);
        EXPECT_EQ(credits.agents(0).credits(0).id(), "c1");
        EXPECT_EQ(credits.agents(1).detail(), "cursor has no rate-limit reset credits");

        home.writeFile("answer", R"({"jsonrpc":"2.0","id":2,"result":"alreadyRedeemed"})" "\n");
        const bus::BusMessage redeemedReply = co_await call("reset", resetRequest("codex"));
        EXPECT_EQ(decoded<agent::AgentResetResponse>(redeemedReply).outcome(), "already_redeemed");
        const std::string refused = co_await outcome(phoneClient(true), "agent.reset", resetRequest("cursor"));
        EXPECT_EQ(refused, "UNSUPPORTED: cursor does not support rate-limit resets");

        const bus::BusMessage served = co_await call("credentials", R"({"provider":"codex"})");
        EXPECT_EQ(json::parse(served.payload), servedCodexLogin());
        EXPECT_TRUE(!served.natsHeaders || served.natsHeaders->empty());
        const auto logged = credentialLines();
        EXPECT_EQ(logged.size(), 1u);
        for (const auto& line : logged) {
            EXPECT_NE(line.find(R"("bytes":")" + std::to_string(std::string(codexLogin).size()) + "\""), std::string::npos)
                << line;
            EXPECT_EQ(line.find("sk-secret-value"), std::string::npos) << line;
        }
        const std::string copilot = co_await outcome(phoneClient(true), "agent.credentials", R"({"provider":"copilot"})");
        EXPECT_EQ(copilot, "INVALID_ARGUMENT: no credential location known for copilot");
        const std::string notJson = co_await outcome(phoneClient(true), "agent.credentials", "not json");
        EXPECT_TRUE(notJson.starts_with("INTERNAL: [json.exception.parse_error.101]")) << notJson;
    });
}

// A caller that is not a user never reaches a row: the user lane's gate turns it
// away before the family's own caller check would.
TEST_F(AgentsFamilyTest, OtherCallersAndUnknownMethodsAreRefusedBeforeAnyHandler) {
    home.writeFile(".codex/auth.json", "{}");
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const std::string unknown = co_await outcome(phoneClient(true), "agent.refresh", "");
        EXPECT_EQ(unknown, "UNSUPPORTED: unknown agent method: refresh");

        const std::string serviceCredentials = co_await outcome(serviceClient(), "agent.credentials", R"({"provider":"codex"})");
        EXPECT_EQ(serviceCredentials, "PERMISSION: signed user caller required");
        const std::string serviceUnknown = co_await outcome(serviceClient(), "agent.refresh", "");
        EXPECT_EQ(serviceUnknown, "PERMISSION: signed user caller required");
        const std::string serviceResets = co_await outcome(serviceClient(), "agent.resets", "");
        EXPECT_EQ(serviceResets, "PERMISSION: signed user caller required");
        EXPECT_TRUE(credentialLines().empty());
        EXPECT_FALSE(std::filesystem::exists(home.path() / "pid"));

        const std::string unsignedCall = co_await outcome(phoneClient(false), "agent.credentials", R"({"provider":"codex"})");
        EXPECT_TRUE(unsignedCall.starts_with("PERMISSION: ")) << unsignedCall;
        EXPECT_TRUE(credentialLines().empty());
    });
}

TEST(AgentsFamilyTableTest, SixRowsAreBuiltOnceAndTheHostsFamiliesServeThem) {
    const agents::AgentsService service({});
    const auto& table = service.methodTable();
    EXPECT_EQ(&service.methodTable(), &table);
    std::vector<std::string> names;
    for (const auto& [name, entry] : table) names.push_back(name);
    const std::vector<std::string> expected = {"credentials", "list_installed", "reset", "resets", "transcript_usage", "usage"};
    EXPECT_EQ(names, expected);

    HostFamilyServices services;
    services.agents = &service;
    const HostServiceFamilies wired(services);
    EXPECT_EQ(wired.families().agents, &table);
    EXPECT_EQ(HostServiceFamilies(HostFamilyServices()).families().agents, nullptr);
}

}  // namespace
}  // namespace tamzil::host::testing
