// Codex reset credits through the fake app-server and the real Codex program: listing, redeeming, the API-key rule.
#include "Tamzil_Host/Agents/Family/AgentResetCreditService.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexAppServerCallError.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/support/IoThread.hpp"
#include "TamzilBus/BusRpcBudget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>

namespace tamzil::agents {
namespace {

using nlohmann::json;
namespace agent = v1::agent;

class AgentResetCreditServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.installFakeCodex();
        environment["OPENAI_API_KEY"] = "sk-from-the-host";
    }

    // One line, however the test wrote the result.
    void answer(const std::string& result) {
        home.writeFile("answer", R"({"jsonrpc":"2.0","id":2,"result":)" + json::parse(result).dump() + "}\n");
    }

    agent::AgentResetCreditsResponse list(std::vector<std::string> ids) {
        agent::AgentResetCreditsRequest request;
        for (auto& id : ids) request.add_agent_ids(std::move(id));
        return io.run(resets.resetCredits(std::move(request)));
    }
    agent::AgentResetResponse consume(const std::string& agentId, const std::string& creditId = "") {
        agent::AgentResetRequest request;
        request.set_agent_id(agentId);
        request.set_credit_id(creditId);
        return io.run(resets.consumeResetCredit(std::move(request)));
    }
    // The requests the fake app-server read, after the handshake's two lines of each process.
    std::vector<json> requests() const {
        std::ifstream in(home.path() / "received");
        std::vector<json> found;
        for (std::string line; std::getline(in, line);)
            if (auto message = json::parse(line); message.contains("id") && message["method"] != "initialize")
                found.push_back(std::move(message));
        return found;
    }
    bool fileExists(const std::string& name) const { return std::filesystem::exists(home.path() / name); }

    testing::AgentHomeFolder home;
    testing::IoThread io;
    boost::asio::thread_pool pool{2};
    host::EnvironmentMap environment = home.childEnvironment();
    std::shared_ptr<const AgentDetection> detection =
        std::make_shared<AgentDetection>(AgentDetection::Dependencies{pool.get_executor(), home.path()});
    std::shared_ptr<const AgentCredentialsService> credentials =
        std::make_shared<AgentCredentialsService>(AgentCredentialsService::Dependencies{pool.get_executor(), home.path()}, detection);
    AgentResetCreditService resets{{pool.get_executor(), credentials, [this] { return environment; }}};
};

// Past the request's queue bound neither a listing nor a redemption asks the app-server
// anything: both are refused with the budget's text, not answered with a record.
TEST_F(AgentResetCreditServiceTest, PastTheRequestsBoundNothingIsAskedOfTheAppServer) {
    answer(R"({"rateLimitResetCredits":{"credits":[]}})");
    platform::TimerClock::Hold hold;
    const auto passed = platform::TimerClock::now();
    const auto refused = bus::BusError::application(bus::BusRpcBudget::refusalText, bus::BusErrorCode::unavailable);
    agent::AgentResetCreditsRequest listing;
    listing.add_agent_ids("codex");
    agent::AgentResetRequest redeeming;
    redeeming.set_agent_id("codex");
    const std::vector<std::function<void()>> calls = {
        [&] { io.run(resets.resetCredits(listing, passed)); },
        [&] { io.run(resets.consumeResetCredit(redeeming, passed)); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "carried out past its bound";
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error, refused);
        }
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(AgentResetCreditServiceTest, ListsTrimmedProvidersInOrderWithCodexLive) {
    answer(R"({"rateLimitResetCredits":{"credits":[
        {"id":"a","title":"Weekly","description":"One reset","status":"available","resetType":"weekly","grantedAt":"1700","expiresAt":"12x"},
        7,
        {"id":"b","status":"available","grantedAt":2.5,"title":5},
        {"id":"c","status":"used"}]}})");
    const auto response = list({" codex\t", "cursor", " \t", "", "cursor"});
    ASSERT_EQ(response.agents_size(), 3);
    const auto& codex = response.agents(0);
    EXPECT_EQ(codex.agent_id(), "codex");
    EXPECT_TRUE(codex.available());
    EXPECT_EQ(codex.available_count(), 2);
    EXPECT_EQ(codex.detail(), "live from codex app-server account/rateLimits/read");
    ASSERT_EQ(codex.credits_size(), 3);
    EXPECT_EQ(codex.credits(0).title(), "Weekly");
    EXPECT_EQ(codex.credits(0).description(), "One reset");
    EXPECT_EQ(codex.credits(0).reset_type(), "weekly");
    EXPECT_EQ(codex.credits(0).granted_at(), 1700);
    EXPECT_EQ(codex.credits(0).expires_at(), 0);
    EXPECT_EQ(codex.credits(1).granted_at(), 2);
    EXPECT_EQ(codex.credits(1).title(), "");
    EXPECT_EQ(codex.credits(2).status(), "used");
    for (int i : {1, 2}) {
        EXPECT_EQ(response.agents(i).agent_id(), "cursor");
        EXPECT_FALSE(response.agents(i).available());
        EXPECT_EQ(response.agents(i).detail(), "cursor has no rate-limit reset credits");
    }
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0]["method"], "account/rateLimits/read");
    EXPECT_EQ(requests()[0]["params"], json::object());

    const auto onlyCodex = list({});
    ASSERT_EQ(onlyCodex.agents_size(), 1);
    EXPECT_EQ(onlyCodex.agents(0).agent_id(), "codex");
}

TEST_F(AgentResetCreditServiceTest, TheCountAndTheRecordOfAReadResult) {
    struct Case {
        std::string result;
        int count;
        int credits;
    };
    const std::vector<Case> cases = {
        {R"({"rateLimitResetCredits":{"availableCount":"5","credits":[{"status":"available"}]}})", 5, 1},
        {R"({"rateLimitResetCredits":{"availableCount":"+5x","credits":[{"status":"available"}]}})", 1, 1},
        {R"({"rateLimitResetCredits":{"availableCount":4294967299,"credits":"none"}})", 3, 0},
        {R"({"rateLimitResetCredits":{"availableCount":-1}})", -1, 0},
        {R"({"rateLimits":{}})", 0, 0},
        {R"({"rateLimitResetCredits":[]})", 0, 0},
        {R"("text")", 0, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.result);
        const auto record = AgentResetCreditService::creditsOfResult(json::parse(each.result));
        EXPECT_EQ(record.agent_id(), "codex");
        EXPECT_TRUE(record.available());
        EXPECT_EQ(record.available_count(), each.count);
        EXPECT_EQ(record.credits_size(), each.credits);
    }
}

TEST_F(AgentResetCreditServiceTest, ConsumeOutcomesAreFoundAndNormalised) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("alreadyRedeemed")", "already_redeemed"},
        {R"({"outcome":"nothingToReset"})", "nothing_to_reset"},
        {R"({"status":"reset"})", "reset"},
        {R"({"reset":{}})", "reset"},
        {R"({"outcome":"","type":"noCredit","status":"x"})", "no_credit"},
        {R"({"outcome":{"type":"already_redeemed"}})", "already_redeemed"},
        {R"({"outcome":{"nothingToReset":{}}})", "nothing_to_reset"},
        {R"({"outcome":{}})", ""},
        {R"({"a":1,"b":2})", ""},
        {R"({"status":"granted"})", "granted"},
        {"42", ""},
    };
    for (const auto& [result, outcome] : cases)
        EXPECT_EQ(AgentResetCreditService::normalizedOutcome(AgentResetCreditService::outcomeOfResult(json::parse(result))),
                  outcome)
            << result;
}

TEST_F(AgentResetCreditServiceTest, EachConsumeSendsANewKeyAndTheCreditOnlyWhenGiven) {
    answer(R"({"outcome":"alreadyRedeemed"})");
    EXPECT_EQ(consume(" codex ", "\tc1 ").outcome(), "already_redeemed");
    EXPECT_EQ(consume("codex", " ").outcome(), "already_redeemed");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["method"], "account/rateLimitResetCredit/consume");
    EXPECT_EQ(sent[0]["params"]["creditId"], "c1");
    EXPECT_EQ(sent[1]["params"].size(), 1u);
    const std::string first = sent[0]["params"]["idempotencyKey"];
    const std::string second = sent[1]["params"]["idempotencyKey"];
    EXPECT_NE(first, second);
    for (const auto& key : {first, second}) {
        EXPECT_EQ(key.size(), 36u);
        EXPECT_EQ(key.find_first_of("abcdef"), std::string::npos) << key;
    }
}

TEST_F(AgentResetCreditServiceTest, OnlyCodexCreditsCanBeConsumed) {
    for (const auto& [agentId, message] : std::vector<std::pair<std::string, std::string>>{
             {"cursor", "cursor does not support rate-limit resets"},
             {" \t", "agent does not support rate-limit resets"},
             {"Codex", "Codex does not support rate-limit resets"}}) {
        try {
            consume(agentId);
            ADD_FAILURE() << agentId;
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), message);
            EXPECT_EQ(error.code(), bus::BusErrorCode::unsupported);
        }
    }
    EXPECT_FALSE(fileExists("pid"));
}

TEST_F(AgentResetCreditServiceTest, AHostApiKeyReachesTheAppServerOnlyWithoutACodexLogin) {
    answer(R"({"rateLimitResetCredits":{}})");
    list({"codex"});
    EXPECT_EQ(home.readFile("api-key"), "sk-from-the-host");

    std::filesystem::remove(home.path() / "api-key");
    home.writeFile(".codex/auth.json", "{}");
    list({"codex"});
    EXPECT_FALSE(fileExists("api-key"));
}

TEST_F(AgentResetCreditServiceTest, AFailedCodexCallIsTheRecordsDetailAndTheConsumesError) {
    std::filesystem::remove(home.path() / ".local/bin/codex");
    const auto response = list({"codex"});
    ASSERT_EQ(response.agents_size(), 1);
    EXPECT_FALSE(response.agents(0).available());
    EXPECT_EQ(response.agents(0).available_count(), 0);
    EXPECT_EQ(response.agents(0).detail().rfind("codex reset credits unavailable: codex app-server exited before completing", 0),
              0u)
        << response.agents(0).detail();
    EXPECT_THROW(consume("codex"), drivers::CodexAppServer::CallError);
}

TEST_F(AgentResetCreditServiceTest, TheRealCodexWithoutALoginHasNoCreditsToList) {
    ASSERT_TRUE(home.installRealCodex()) << "scripts/test.sh installs it in " << home.realProgramsBin().string();
    std::filesystem::create_directories(home.path() / ".codex");
    environment["CODEX_HOME"] = (home.path() / ".codex").string();
    environment.erase("OPENAI_API_KEY");
    const auto response = list({"codex"});
    ASSERT_EQ(response.agents_size(), 1);
    EXPECT_FALSE(response.agents(0).available());
    EXPECT_EQ(response.agents(0).detail().rfind("codex reset credits unavailable: JSON-RPC error -32600: codex account "
                                                "authentication required to read rate limits",
                                                0),
              0u)
        << response.agents(0).detail();
}

}  // namespace
}  // namespace tamzil::agents
