// The agents' credentials: the API-key decision, the credential sources over a real Secret Service, the credentials method.
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/Platform/SecretServiceSession.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/support/IoThread.hpp"
#include "TamzilBus/BusRpcBudget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <nlohmann/json.hpp>

namespace tamzil::agents {
namespace {

class AgentCredentialsServiceTest : public ::testing::Test {
protected:
    std::string serve(const std::string& payload) { return io.run(credentials.serveCredential(payload)); }
    std::optional<std::string> keychainPassword(const std::string& service) {
        return io.run(credentials.readKeychainPassword(service));
    }
    std::optional<ServedCredential> credential(const CredentialSource& source) {
        return io.run(credentials.readCredential(source));
    }

    testing::AgentHomeFolder home;
    testing::IoThread io;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog};
    std::shared_ptr<const AgentDetection> detection =
        std::make_shared<AgentDetection>(AgentDetection::Dependencies{pool.get_executor(), home.path()});
    AgentCredentialsService credentials{{pool.get_executor(), home.path(), &logger}, detection};
};

TEST_F(AgentCredentialsServiceTest, ALocalLoginWinsOverAnApiKeyAndOnlyNonBlankKeysOfKnownProvidersAreSet) {
    EXPECT_EQ(credentials.authEnvironment("codex", " \tsk-key\n "), AuthEnvironment::set("OPENAI_API_KEY", "sk-key"));
    EXPECT_EQ(credentials.authEnvironment("codex", " \n "), AuthEnvironment::inherit());
    EXPECT_EQ(credentials.authEnvironment("codex", std::nullopt), AuthEnvironment::inherit());
    EXPECT_EQ(credentials.authEnvironment("gemini", "key"), AuthEnvironment::inherit());
    home.writeFile(".codex/auth.json", "{}");
    EXPECT_EQ(credentials.authEnvironment("codex", "sk-key"), AuthEnvironment::strip());
    EXPECT_EQ(credentials.authEnvironment("codex", std::nullopt), AuthEnvironment::strip());
}

TEST_F(AgentCredentialsServiceTest, TheDecisionSetsStripsOrLeavesTheProvidersVariable) {
    const host::EnvironmentMap environment = {{"OPENAI_API_KEY", "old"}, {"PATH", "/bin"}};
    using Env = host::EnvironmentMap;
    const auto apply = AgentCredentialsService::applyAuthEnvironment;
    EXPECT_EQ(apply("codex", environment, AuthEnvironment::set("OPENAI_API_KEY", "new")),
              (Env{{"OPENAI_API_KEY", "new"}, {"PATH", "/bin"}}));
    EXPECT_EQ(apply("codex", environment, AuthEnvironment::strip()), (Env{{"PATH", "/bin"}}));
    EXPECT_EQ(apply("gemini", environment, AuthEnvironment::strip()), environment);
    EXPECT_EQ(apply("codex", environment, AuthEnvironment::inherit()), environment);
    EXPECT_EQ(AgentCredentialsService::apiKeyEnvironmentVariables().at("copilot"), "GITHUB_TOKEN");
}

TEST_F(AgentCredentialsServiceTest, ClaudesItemIsUsedWhenItHoldsAJsonObjectElseItsFile) {
    testing::SecretServiceSession secrets;
    const auto& claude = AgentCredentialsService::sources().at("claude");
    const std::string fileText = "{\"claudeAiOauth\":{\"accessToken\":\"from-file\"}}\n";
    home.writeFile(".claude/.credentials.json", fileText);
    const auto user = AgentCredentialsService::currentLoginName();

    secrets.store("Claude Code-credentials", user, "  not json  \n");
    EXPECT_EQ(keychainPassword("Claude Code-credentials"), "not json");
    auto served = credential(claude);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->text, fileText);
    EXPECT_EQ(served->origin, "file");

    secrets.store("Claude Code-credentials", user, "\n{\"claudeAiOauth\":{\"accessToken\":\"kept\"}}\n");
    served = credential(claude);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->text, "{\"claudeAiOauth\":{\"accessToken\":\"kept\"}}");
    EXPECT_EQ(served->origin, "keychain");

    // Another user's item is not the current user's password.
    secrets.store("cursor-access-token", user + "-other", "token");
    EXPECT_EQ(keychainPassword("cursor-access-token"), std::nullopt);
}

TEST_F(AgentCredentialsServiceTest, ServingACredentialAnswersItsJsonAndLogsOnlyItsLength) {
    testing::SecretServiceSession busWithoutSecrets(false);
    const std::string secret = R"({"tokens":{"access_token":"sk-very-secret"}})";
    home.writeFile(".codex/auth.json", secret);
    const auto reply = nlohmann::json::parse(serve(R"({"provider":"codex"})"));
    EXPECT_EQ(reply, (nlohmann::json{{"data", secret}, {"file_path", "~/.codex/auth.json"}, {"source", "file"}}));

    const auto lines = systemLog->lines("agent-credentials");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"([agent-credentials] served credential {"provider":"codex","source":"file","bytes":")" +
                            std::to_string(secret.size()) + "\"}");
    EXPECT_EQ(lines[0].find("sk-very-secret"), std::string::npos);
}

// Past the request's queue bound the credentials row reads and logs nothing, and the
// detection row runs no probe (none asks for its environment): both are refused with the
// budget's text.
TEST_F(AgentCredentialsServiceTest, PastTheRequestsBoundNoCredentialIsServedAndNoAgentProbed) {
    testing::SecretServiceSession busWithoutSecrets(false);
    home.writeFile(".codex/auth.json", R"({"tokens":{}})");
    std::atomic<int> probes{0};
    AgentDetection::Dependencies counted{pool.get_executor(), home.path()};
    counted.environment = [&probes] {
        ++probes;
        return host::childProcessEnvironment();
    };
    const AgentDetection countedDetection(counted);
    platform::TimerClock::Hold hold;
    const auto passed = platform::TimerClock::now();
    const auto refused = bus::BusError::application(bus::BusRpcBudget::refusalText, bus::BusErrorCode::unavailable);
    const std::vector<std::function<void()>> calls = {
        [&] { io.run(credentials.serveCredential(R"({"provider":"codex"})", passed)); },
        [&] { io.run(countedDetection.listInstalled(passed)); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "carried out past its bound";
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error, refused);
        }
    }
    EXPECT_TRUE(systemLog->lines("agent-credentials").empty());
    EXPECT_EQ(probes.load(), 0);
    // Within its bound the same call serves the file.
    EXPECT_EQ(nlohmann::json::parse(serve(R"({"provider":"codex"})"))["source"], "file");
}

TEST_F(AgentCredentialsServiceTest, ServingFailsWithTheHandlersErrors) {
    testing::SecretServiceSession busWithoutSecrets(false);
    struct Case {
        std::string payload;
        std::string message;
        bus::BusErrorCode code;
    };
    const std::vector<Case> cases = {
        {R"({"provider":"copilot"})", "no credential location known for copilot", bus::BusErrorCode::invalidArgument},
        {R"({"provider":" codex"})", "no credential location known for  codex", bus::BusErrorCode::invalidArgument},
        {R"({"provider":""})", "provider is required", bus::BusErrorCode::invalidArgument},
        {R"({"provider":7})", "provider is required", bus::BusErrorCode::invalidArgument},
        {"{}", "provider is required", bus::BusErrorCode::invalidArgument},
        {"[]", "provider is required", bus::BusErrorCode::invalidArgument},
        {R"({"provider":"codex"})", "no codex login on this Mac", bus::BusErrorCode::notFound},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.payload);
        try {
            serve(each.payload);
            ADD_FAILURE() << "served";
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), each.message);
            EXPECT_EQ(error.code(), each.code);
        }
    }
    EXPECT_THROW(serve("not json"), nlohmann::json::parse_error);
    EXPECT_TRUE(systemLog->lines("agent-credentials").empty());
}

}  // namespace
}  // namespace tamzil::agents
