// The kind names and the start-phase trace of the turn model.
#include "Tamzil_Host/Agents/Model/AgentDriver.hpp"
#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"

#include "Platform/SystemLog/CapturingSystemLog.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tamzil::agents {
namespace {

TEST(AgentKindNamesTest, NamesEveryKindForTextsAndLogs) {
    struct Case {
        int wire;
        const char* name;
        const char* logText;
    };
    const Case cases[] = {
        {0, "unknown", "unspecified"}, {1, "codex", "codex"},     {2, "claude", "claude"},
        {3, "copilot", "copilot"},     {4, "cursor", "cursor"},   {6, "unknown", "tamzil"},
        {5, "unknown", "UNRECOGNIZED(5)"}, {42, "unknown", "UNRECOGNIZED(42)"},
    };
    for (const auto& c : cases) {
        const auto kind = static_cast<AgentKind>(c.wire);
        EXPECT_EQ(agentKindName(kind), c.name) << c.wire;
        EXPECT_EQ(agentKindLogText(kind), c.logText) << c.wire;
        EXPECT_EQ(isCodingAgentKind(kind), std::string(c.name) != "unknown") << c.wire;
    }
}

TEST(AgentStartPhaseLogTest, LinesFollowTheTraceShape) {
    const auto now = AgentStartClock::now();
    // The line is made a moment after `now`: on a loaded machine that may show.
    const std::string timed = agentStartPhaseLine("codex", "t-abc-def-ghi-jkl", "received", now, "transport=ws cwd=. model=-");
    EXPECT_TRUE(std::regex_match(
        timed, std::regex(R"(\[AgentStart codex t-abc-def-gh\] received dt=[0-9]+\.[0-9]{3}s transport=ws cwd=\. model=-)")))
        << timed;
    EXPECT_EQ(agentStartPhaseLine("claude", "0123456789abcdef0123456789abcdef0123", "watch ready", std::nullopt, ""),
              "[AgentStart claude 0123456789ab] watch ready");
    EXPECT_EQ(agentStartPhaseLine("unknown", "short", "failed before ack", std::nullopt, "a\nb\rc"),
              "[AgentStart unknown short] failed before ack a b c");
    // Characters, not bytes: twelve accented letters keep their two-byte forms whole.
    EXPECT_EQ(agentStartPhaseLine("cursor", "ééééééééééééé", "x", std::nullopt, ""), "[AgentStart cursor éééééééééééé] x");
    // Made afresh, and read as at least 1.5 s: a loaded machine may add to it.
    const auto earlier = AgentStartClock::now() - std::chrono::milliseconds(1500);
    const std::string late = agentStartPhaseLine("codex", "t", "p", earlier, "");
    EXPECT_TRUE(std::regex_match(late, std::regex(R"(\[AgentStart codex t\] p dt=1\.[5-9][0-9]{2}s)"))) << late;
}

TEST(AgentStartPhaseLogTest, WritesOneLineToTheSystemLog) {
    auto capture = std::make_shared<platform::CapturingSystemLog>();
    useAgentStartPhaseLog(capture->makeHandle("test", "AgentStart"));
    logAgentStartPhase("codex", "turn-1", "received", std::nullopt, "");
    useAgentStartPhaseLog(nullptr);
    logAgentStartPhase("codex", "turn-1", "dropped", std::nullopt, "");
    EXPECT_EQ(capture->lines(), std::vector<std::string>{"[AgentStart codex turn-1] received"});
}

class DriverWithoutSteer final : public AgentDriver {
public:
    AgentKind kind() const override { return v1::agent::AGENT_KIND_CURSOR; }
    bool awaitsSidecarAck() const override { return false; }
    bool supportsSteer() const override { return false; }
    boost::asio::awaitable<AgentLaunchSpec> launchSpec(const AgentTurnContext&) override { co_return AgentLaunchSpec{}; }
    void start(const std::shared_ptr<AgentRun>&, const AgentTurnContext&) override {}
    void handleStdoutLine(std::string_view, const std::shared_ptr<AgentRun>&) override {}
    std::optional<std::string> cancelPayload(const std::shared_ptr<AgentRun>&) override { return std::nullopt; }
    void runDidFinish(const std::shared_ptr<AgentRun>&) override {}
};

TEST(AgentDriverTest, SteerPayloadDefaultsToNothing) {
    DriverWithoutSteer driver;
    EXPECT_EQ(driver.steerPayload("go left", nullptr), std::nullopt);
    AgentTurnContext context;
    EXPECT_TRUE(context.options.is_object());
}

}  // namespace
}  // namespace tamzil::agents
