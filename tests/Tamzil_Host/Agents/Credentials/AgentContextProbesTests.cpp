// The context probes' log lines for Claude and Codex events.
#include "Tamzil_Host/Agents/Credentials/AgentContextProbes.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <gtest/gtest.h>

namespace tamzil::agents {
namespace {

class AgentContextProbesTest : public ::testing::Test {
protected:
    std::vector<std::string> lines() const { return systemLog->lines("agent"); }

    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog};
};

TEST_F(AgentContextProbesTest, ClaudeEventsWithContextTokensAreLoggedOthersAreNot) {
    logClaudeContextProbe(logger, nlohmann::json::parse(R"({"message":{"usage":{"output_tokens":9}}})"), "turn-1");
    logClaudeContextProbe(logger, nlohmann::json::parse(R"({"message":"text"})"), "turn-1");
    EXPECT_TRUE(lines().empty());
    logClaudeContextProbe(logger,
                          nlohmann::json::parse(R"({"message":{"model":"opus","usage":{"input_tokens":10,
                              "cache_read_input_tokens":5.9,"cache_creation_input_tokens":-3,"output_tokens":"7"}}})"),
                          "turn-1");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], R"([agent] context probe {"agent":"claude","turnId":"turn-1","model":"opus","contextTokens":15,)"
                          R"("inputTokens":10,"cacheReadTokens":5,"cacheCreationTokens":0,"outputTokens":0})");
}

TEST_F(AgentContextProbesTest, CodexTokenCountsAreFoundInTheirThreePlacesOrTheParamsAreNamed) {
    const auto usage = R"({"model_context_window":200,"last_token_usage":{"input_tokens":1,"cached_input_tokens":2,
        "output_tokens":3},"total_token_usage":{"input_tokens":4,"cached_input_tokens":5,"output_tokens":6}})";
    const std::string expected =
        R"([agent] context probe {"agent":"codex","turnId":"t","modelContextWindow":200,"lastInputTokens":1,)"
        R"("lastCachedInputTokens":2,"lastOutputTokens":3,"totalInputTokens":4,"totalCachedInputTokens":5,)"
        R"("totalOutputTokens":6})";
    for (const auto& params : {std::string(R"({"info":)") + usage + "}", std::string(R"({"msg":{"info":)") + usage + "}}",
                               std::string(usage)}) {
        SCOPED_TRACE(params);
        systemLog->clear();
        logCodexContextProbe(logger, "codex/event/token_count",
                             nlohmann::json::parse("{\"params\":" + params + "}"), "t");
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], expected);
    }

    systemLog->clear();
    logCodexContextProbe(logger, "item/completed", nlohmann::json::parse(R"({"params":{}})"), "t");
    EXPECT_TRUE(lines().empty());
    logCodexContextProbe(logger, "thread/tokenUsage/token_count",
                         nlohmann::json::parse(R"({"params":{"zeta":1,"alpha":{"info":2},"msg":{}}})"), "t");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], R"([agent] context probe found no codex usage {"turnId":"t",)"
                          R"("method":"thread\/tokenUsage\/token_count","paramKeys":"alpha,msg,zeta"})");
}

}  // namespace
}  // namespace tamzil::agents
