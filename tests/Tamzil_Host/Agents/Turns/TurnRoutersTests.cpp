// The approval and user-input routers: outcomes of answers, receipts and their bounds.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Turns/ApprovalRouter.hpp"
#include "Tamzil_Host/Agents/Turns/UserInputRouter.hpp"
#include "tests/support/IoThread.hpp"

#include <deque>

namespace tamzil::agents::turn_tests {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Status = ApprovalDeliveryStatus;

class TurnRoutersTest : public ::testing::Test {
protected:
    tamzil::testing::IoThread io;
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog, "test"};
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ApprovalRouter router{logger, [this] { return now; }};

    // A handler answering from the queue (true once it is empty), counting its calls.
    struct ScriptedHandler {
        std::deque<bool> answers;
        int calls = 0;
    };
    static asio::awaitable<bool> answer(std::shared_ptr<ScriptedHandler> script) {
        ++script->calls;
        if (script->answers.empty()) co_return true;
        const bool reached = script->answers.front();
        script->answers.pop_front();
        co_return reached;
    }
    std::shared_ptr<ScriptedHandler> registerScripted(const std::string& id, std::deque<bool> answers = {}) {
        auto script = std::make_shared<ScriptedHandler>(ScriptedHandler{std::move(answers)});
        router.registerRequest(id, "turn-1", v1::agent::AGENT_KIND_CODEX, {"call-" + id, "shell"},
                               [script](bool, std::string, std::string) { return answer(script); });
        return script;
    }
    ApprovalResolution resolve(const std::string& id, const std::string& decision) {
        return io.run(router.resolve(id, decision != "decline", decision, ""));
    }
};

TEST_F(TurnRoutersTest, ApprovalOutcomesFollowReceiptsAndHandlers) {
    struct Step {
        std::chrono::seconds later;
        std::string decision;
        Status status;
    };
    struct Case {
        std::string name;
        bool registered;
        std::deque<bool> answers;
        bool unregisterFirst;
        std::vector<Step> steps;
        int handlerCalls;
    };
    const std::vector<Case> cases = {
        {"same decision twice", true, {}, false, {{0s, "accept", Status::applied}, {0s, "accept", Status::alreadyApplied}}, 1},
        {"contradiction", true, {}, false, {{0s, "accept", Status::applied}, {0s, "decline", Status::conflict}}, 1},
        {"failed delivery retried", true, {false}, false, {{0s, "accept", Status::failed}, {0s, "accept", Status::applied}}, 2},
        {"receipt aged out", true, {}, false, {{0s, "accept", Status::applied}, {1801s, "accept", Status::stale}}, 1},
        {"receipt still young", true, {}, false, {{0s, "accept", Status::applied}, {1799s, "accept", Status::alreadyApplied}}, 1},
        {"never registered", false, {}, false, {{0s, "accept", Status::stale}}, 0},
        {"unregistered", true, {}, true, {{0s, "accept", Status::stale}}, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string id = "approval-" + std::to_string(++index);
        std::shared_ptr<ScriptedHandler> script;
        if (c.registered) script = registerScripted(id, c.answers);
        if (c.unregisterFirst) router.unregister(id);
        for (const auto& step : c.steps) {
            now += step.later;
            EXPECT_EQ(approvalDeliveryStatusText(resolve(id, step.decision).status),
                      approvalDeliveryStatusText(step.status))
                << c.name;
        }
        EXPECT_EQ(script ? script->calls : 0, c.handlerCalls) << c.name;
    }
    const auto registered = systemLog->lines();
    ASSERT_FALSE(registered.empty());
    EXPECT_NE(registered.front().find("approval request registered"), std::string::npos);
    EXPECT_NE(registered.front().find(R"("agent":"codex")"), std::string::npos);
}

TEST_F(TurnRoutersTest, AConflictNamesTheDeliveredDecisionAndTheIdentityStays) {
    registerScripted("a");
    resolve("a", "acceptForSession");
    const auto second = resolve("a", "decline");
    EXPECT_EQ(second.status, Status::conflict);
    EXPECT_EQ(second.receiptDecision, std::optional<std::string>("acceptForSession"));
    ASSERT_TRUE(router.identity("a"));
    EXPECT_EQ(router.identity("a")->toolCallId, "call-a");
    EXPECT_TRUE(router.pendingIds().empty());
    EXPECT_EQ(router.receiptIds(), std::vector<std::string>{"a"});
}

TEST_F(TurnRoutersTest, The513thReceiptEvictsTheOldestWithItsIdentity) {
    for (int i = 0; i < 513; ++i) {
        registerScripted("r" + std::to_string(i));
        ASSERT_EQ(resolve("r" + std::to_string(i), "accept").status, Status::applied);
    }
    EXPECT_EQ(router.receiptIds().size(), ApprovalRouter::maxReceipts);
    EXPECT_FALSE(router.identity("r0"));
    EXPECT_TRUE(router.identity("r1"));
    EXPECT_EQ(resolve("r0", "accept").status, Status::stale);
}

TEST_F(TurnRoutersTest, AUserInputRequestIsAnsweredOnce) {
    UserInputRouter inputs;
    nlohmann::json delivered;
    inputs.registerRequest("q1", [&](const nlohmann::json& answers) { delivered = answers; });
    inputs.registerRequest("q2", [](const nlohmann::json&) {});
    auto first = inputs.take("q1");
    ASSERT_TRUE(first);
    (*first)(nlohmann::json{{"choice", "yes"}});
    EXPECT_EQ(delivered.at("choice"), "yes");
    EXPECT_FALSE(inputs.take("q1"));
    EXPECT_EQ(inputs.pendingIds(), std::vector<std::string>{"q2"});
    inputs.unregister("q2");
    EXPECT_TRUE(inputs.pendingIds().empty());
}

}  // namespace

}  // namespace tamzil::agents::turn_tests
