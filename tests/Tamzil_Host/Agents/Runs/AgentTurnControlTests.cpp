// Turn control over a real nats-server: acknowledgement, events and one done, refusals after the ack, cancel, responses and steer.
#include "ScriptedAgentDriver.hpp"

#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "tests/Tamzil_Host/Agents/Turns/AgentTurnsTestSupport.hpp"

#include <boost/asio/strand.hpp>

#include <cerrno>
#include <csignal>

namespace tamzil::agents::turn_tests {
namespace {

using v1::agent::AgentTurnEnvelope;

class AgentTurnControlTest : public AgentTurnsBusTest {
protected:
    AgentTurnControlTest() {
        useAgentStartPhaseLog(traces->makeHandle("test", "AgentStart"));
        AgentRunServices services;
        services.mainExecutor = asio::make_strand(io.get_executor());
        services.processExecutor = io.get_executor();
        services.approvalRouter = &approvals;
        services.userInputRouter = &userInputs;
        services.logger = std::shared_ptr<host::RemoteLogger>(&logger, [](host::RemoteLogger*) {});
        AgentDriverTable drivers;
        drivers.add(v1::agent::AGENT_KIND_CLAUDE, {driver, "sidecar acked"});
        control = std::make_unique<AgentTurnControl>(AgentTurnControl::Parts{
            AgentRunEngine::make(std::move(services)), std::move(drivers), {lane, liveTurns, sleepAssertion}, approvals, userInputs, logger});
    }
    ~AgentTurnControlTest() override {
        control->engine().cancelAll();
        useAgentStartPhaseLog(nullptr);
    }

    AgentTurnEnvelope startEnvelope(const std::string& turnId, const std::string& script, v1::agent::AgentKind agent = v1::agent::AGENT_KIND_CLAUDE) {
        AgentTurnEnvelope envelope;
        envelope.set_turn_id(turnId);
        envelope.set_agent(agent);
        envelope.set_kind(v1::agent::AGENT_TURN_START);
        auto* start = envelope.mutable_start();
        start->mutable_workspace()->set_cwd(workspace.path().string());
        start->set_prompt("do it");
        start->set_model("m1");
        start->set_provider_options_json(nlohmann::json{{"script", script}, {"apiKey", "sk-secret"}, {"extra", 1}}.dump());
        start->add_mcp_servers()->set_id("srv-1");
        start->mutable_mcp_servers(0)->set_label("Files");
        return envelope;
    }

    AgentTurnEnvelope cancelEnvelope(const std::string& turnId, v1::agent::AgentKind agent) {
        AgentTurnEnvelope envelope;
        envelope.set_turn_id(turnId);
        envelope.set_agent(agent);
        envelope.set_kind(v1::agent::AGENT_TURN_CANCEL);
        return envelope;
    }

    // The error text handleTurnControl ended with, "" when it returned.
    asio::awaitable<std::string> handle(AgentTurnEnvelope envelope) {
        std::string failure;
        try {
            auto handling = control->handleTurnControl(std::move(envelope), "user-1");
            co_await std::move(handling);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        co_return failure;
    }

    std::vector<std::string> traceLines() const { return traces->lines(); }

    tamzil::testing::TemporaryDirectory workspace;
    std::shared_ptr<platform::CapturingSystemLog> traces = std::make_shared<platform::CapturingSystemLog>();
    AgentFramesLane lane{logger};
    ApprovalRouter approvals{logger};
    UserInputRouter userInputs;
    std::shared_ptr<ScriptedAgentDriver> driver = std::make_shared<ScriptedAgentDriver>(ScriptedAgentDriver::Behaviour{});
    std::unique_ptr<AgentTurnControl> control;
};

TEST_F(AgentTurnControlTest, AStartIsAcknowledgedThenItsEventsAndOneDoneFollowInOrder) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = co_await connectWithFrames();
        lane.attach(connection, "user-1");
        const auto envelope = startEnvelope(
            "turn-a", R"(echo '{"n":1,"sessionId":"sess-1"}'; echo '{"n":2}'; echo '{"n":3}'; echo '{"type":"done","exitCode":0}')");
        EXPECT_EQ(co_await handle(envelope), "");
        const auto received = co_await receive(frames, 5);
        for (const auto& [subject, frame] : received) EXPECT_EQ(subject, "agent.frames.user-1.turn-a");
        const auto& ack = received[0].second;
        EXPECT_EQ(ack.kind(), v1::agent::AGENT_TURN_START);
        EXPECT_EQ(ack.seq(), 0u);
        EXPECT_EQ(ack.start().prompt(), "do it");
        const auto echoedOptions = nlohmann::json::parse(ack.start().provider_options_json());
        EXPECT_FALSE(echoedOptions.contains("apiKey"));
        EXPECT_EQ(echoedOptions.at("extra"), 1);
        for (std::size_t index = 1; index <= 3; ++index) {
            EXPECT_EQ(received[index].second.kind(), v1::agent::AGENT_TURN_EVENT);
            EXPECT_EQ(received[index].second.seq(), index);
        }
        EXPECT_EQ(received[2].second.event().payload(), R"({"n":2})");
        const auto& done = received[4].second;
        EXPECT_EQ(done.kind(), v1::agent::AGENT_TURN_DONE);
        EXPECT_EQ(done.seq(), 4u);
        EXPECT_EQ(done.done().exit_code(), 0);
        EXPECT_EQ(done.done().session_id(), "sess-1");
        const auto lines = traceLines();
        EXPECT_GE(lines.size(), 4u);
        if (lines.size() < 4) co_return;
        EXPECT_EQ(lines[0].rfind("[AgentStart claude turn-a] received dt=", 0), 0u);
        EXPECT_NE(lines[0].find(" transport=unspecified cwd=. model=m1"), std::string::npos);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("] sidecar acked dt=") != std::string::npos; }),
                  lines.end());
        EXPECT_EQ(lines.back().rfind("[AgentStart claude turn-a] handler returned; acking dt=", 0), 0u);
        EXPECT_EQ(hostLines("MCP servers received"),
                  std::vector<std::string>{R"([agent] MCP servers received {"turnId":"turn-a","count":1,"servers":[{"id":"srv-1","label":"Files"}]})"});
    });
}

TEST_F(AgentTurnControlTest, RefusedStartsEndWithOneDoneAfterTheAcknowledgement) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = co_await connectWithFrames();
        lane.attach(connection, "user-1");
        struct Case {
            AgentTurnEnvelope envelope;
            std::string error;
            std::string subjectToken;
        };
        auto noPrompt = startEnvelope("no-prompt", "true");
        noPrompt.mutable_start()->set_prompt("  ");
        std::vector<Case> cases = {
            {startEnvelope("  ", "true"), "turn_id is required", ""},
            {startEnvelope("tamzil-turn", "true", v1::agent::AGENT_KIND_TAMZIL), "unsupported agent kind", "tamzil-turn"},
            {startEnvelope("codex-turn", "true", v1::agent::AGENT_KIND_CODEX), "unsupported agent kind", "codex-turn"},
            {noPrompt, "a prompt or an attachment is required", "no-prompt"},
        };
        for (auto& c : cases) {
            const std::string turnId = c.envelope.turn_id();
            EXPECT_EQ(co_await handle(c.envelope), c.error) << turnId;
            if (c.subjectToken.empty()) continue;  // a blank token makes no subject a client could hear
            const auto received = co_await receive(frames, 2);
            EXPECT_EQ(received[0].second.kind(), v1::agent::AGENT_TURN_START) << turnId;
            const auto& done = received[1].second;
            EXPECT_EQ(done.kind(), v1::agent::AGENT_TURN_DONE) << turnId;
            EXPECT_EQ(done.seq(), 1u) << turnId;
            EXPECT_EQ(done.done().exit_code(), 1) << turnId;
            EXPECT_EQ(done.done().error(), c.error) << turnId;
        }
        EXPECT_TRUE(sleepAssertion.holds().empty());
        const auto lines = traceLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("] received") != std::string::npos; }), 3);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                   return line.rfind("[AgentStart unknown tamzil-turn] failed before ack dt=", 0) == 0 &&
                                          line.find(" error=unsupported agent kind") != std::string::npos;
                               }),
                  lines.end());
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.rfind("[AgentStart claude no-prompt] service failed dt=", 0) == 0; }),
                  lines.end());
    });
}

TEST_F(AgentTurnControlTest, CancelEndsAClaudeTurnWith130AndIgnoresOtherAgents) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = co_await connectWithFrames();
        lane.attach(connection, "user-1");
        EXPECT_EQ(co_await handle(startEnvelope("long", R"(trap '' TERM; echo '{"n":1}'; while :; do sleep 1; done)")), "");
        const auto first = co_await receive(frames, 2);
        EXPECT_EQ(first[1].second.kind(), v1::agent::AGENT_TURN_EVENT);
        const pid_t group = control->engine().runningRun("long")->pid();
        EXPECT_EQ(co_await handle(cancelEnvelope("long", v1::agent::AGENT_KIND_UNSPECIFIED)), "");
        EXPECT_EQ(co_await handle(cancelEnvelope("unknown-turn", v1::agent::AGENT_KIND_CLAUDE)), "");
        EXPECT_NE(control->engine().runningRun("long"), nullptr);
        EXPECT_EQ(co_await handle(cancelEnvelope("long", v1::agent::AGENT_KIND_CLAUDE)), "");
        const auto done = co_await receive(frames, 1);
        EXPECT_EQ(done[0].second.done().exit_code(), 130);
        EXPECT_EQ(done[0].second.done().error(), "");
        // The group ignores SIGTERM: it goes at the kill grace, which must come (30 s bound).
        asio::steady_timer pause(io);
        for (int wait = 0; wait < 300 && ::kill(-group, 0) == 0; ++wait) {
            pause.expires_after(100ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(::kill(-group, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    });
}

TEST_F(AgentTurnControlTest, UnknownFrameKindsAreRefused) {
    run([&]() -> asio::awaitable<void> {
        for (const auto kind : {v1::agent::AGENT_TURN_FRAME_UNSPECIFIED, v1::agent::AGENT_TURN_EVENT, v1::agent::AGENT_TURN_DONE,
                                static_cast<v1::agent::AgentTurnFrameKind>(42)}) {
            AgentTurnEnvelope envelope;
            envelope.set_kind(kind);
            EXPECT_EQ(co_await handle(envelope), "unsupported agent.turn control frame");
        }
    });
}

asio::awaitable<bool> acceptOnce(std::shared_ptr<int> calls, bool, std::string, std::string) {
    ++*calls;
    co_return true;
}

TEST_F(AgentTurnControlTest, ApprovalResponsesAreJudgedByTheRouter) {
    auto calls = std::make_shared<int>(0);
    approvals.registerRequest("ap-1", "turn", v1::agent::AGENT_KIND_CLAUDE, {"call-1", "Bash"},
                              [calls](bool approved, std::string decision, std::string reason) {
                                  return acceptOnce(calls, approved, std::move(decision), std::move(reason));
                              });
    run([&]() -> asio::awaitable<void> {
        struct Case {
            const char* id;
            const char* decision;
            bool approved;
            const char* logged;
        };
        const Case cases[] = {
            {" ap-1 ", "accept", false, R"([agent] approval response delivered to bridge {"approvalId":"ap-1","decision":"accept","turnId":"t","status":"applied","toolCallId":"call-1","toolName":"Bash"})"},
            {"ap-1", "", true, R"([agent] approval response delivered to bridge {"approvalId":"ap-1","decision":"accept","turnId":"t","status":"already-applied","toolCallId":"call-1","toolName":"Bash"})"},
            {"ap-1", " decline ", true, R"([agent] approval response not applied {"approvalId":"ap-1","decision":"decline","turnId":"t","status":"conflict","toolCallId":"call-1","toolName":"Bash","pendingIds":[],"receiptIds":["ap-1"]})"},
            {"ap-2", "maybe", false, R"([agent] approval response not applied {"approvalId":"ap-2","decision":"decline","turnId":"t","status":"stale","toolCallId":"","toolName":"","pendingIds":[],"receiptIds":["ap-1"]})"},
        };
        for (const auto& c : cases) {
            AgentTurnEnvelope envelope;
            envelope.set_turn_id("t");
            envelope.set_kind(v1::agent::AGENT_TURN_APPROVAL_RESPONSE);
            auto* response = envelope.mutable_approval_response();
            response->set_approval_id(c.id);
            response->set_decision(c.decision);
            response->set_approved(c.approved);
            EXPECT_EQ(co_await handle(envelope), "");
            EXPECT_EQ(systemLog->lines().back(), c.logged);
        }
        AgentTurnEnvelope blank;
        blank.set_kind(v1::agent::AGENT_TURN_APPROVAL_RESPONSE);
        blank.mutable_approval_response()->set_approval_id(" \n");
        EXPECT_EQ(co_await handle(blank), "approval_id is required");
    });
    EXPECT_EQ(*calls, 1);
}

TEST_F(AgentTurnControlTest, UserInputAnswersAreCheckedBeforeTheyAreDelivered) {
    struct Case {
        const char* answers;
        const char* error;
    };
    const Case cases[] = {
        {"", nullptr},
        {R"({"pick":["a","b"],"name":"x","none":[]})", nullptr},
        {"[1]", "answers_json must be a JSON object"},
        {R"({"n":1})", "answers_json values must be strings or string arrays"},
        {R"({"n":{"a":"b"}})", "answers_json values must be strings or string arrays"},
        {"{oops", "answers_json is not valid JSON"},
        {"\"text\"", "answers_json is not valid JSON"},
    };
    for (const auto& c : cases) {
        std::string error;
        try {
            const auto answers = AgentTurnControl::parseUserInputAnswers(c.answers);
            if (std::string(c.answers).empty()) EXPECT_EQ(answers, nlohmann::json::object());
            else EXPECT_EQ(answers, nlohmann::json::parse(c.answers));
        } catch (const host::BrokerError& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error ? c.error : "") << c.answers;
    }

    nlohmann::json delivered;
    userInputs.registerRequest("q-1", [&](const nlohmann::json& answers) { delivered = answers; });
    v1::agent::AgentTurnUserInputResponse response;
    response.set_request_id(" q-1 ");
    response.set_answers_json(R"({"pick":"a"})");
    control->deliverUserInputResponse(response);
    EXPECT_EQ(delivered, nlohmann::json({{"pick", "a"}}));
    EXPECT_EQ(systemLog->lines().back(), R"([agent] user-input response delivered to bridge {"requestId":"q-1","answerCount":1})");
    control->deliverUserInputResponse(response);
    EXPECT_EQ(systemLog->lines().back(), R"([agent] user-input response dropped — requestId not pending {"requestId":"q-1","pendingIds":[]})");
    response.set_answers_json("{bad");
    EXPECT_THROW(control->deliverUserInputResponse(response), host::BrokerError);
}

TEST_F(AgentTurnControlTest, SteerReachesOnlyCodex) {
    struct Case {
        const char* turnId;
        const char* agent;
        const char* error;
    };
    const Case cases[] = {
        {" ", "codex", "turn_id is required"},
        {"t", "Codex", "no active steerable Codex turn"},
        {"t", "claude", "steer not implemented"},
        {"t", "cursor", "steer not implemented"},
        {"t", "", "unsupported agent for steer: "},
        {"t", "Gemini", "unsupported agent for steer: Gemini"},
    };
    for (const auto& c : cases) {
        std::string error;
        try {
            control->steerTurn(c.turnId, "left", c.agent);
        } catch (const host::BrokerError& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error) << c.agent;
    }
}

TEST(AgentDriverTableTest, AKindWithoutALineHasNoDriver) {
    const AgentDriverTable table;
    for (const int kind : {0, 1, 2, 3, 4, 6, 9}) EXPECT_EQ(table.find(static_cast<AgentKind>(kind)), nullptr) << kind;
}

}  // namespace
}  // namespace tamzil::agents::turn_tests
