// The frames lane: its subjects, order across turns, holding while detached, other users' frames, outages.
#include "Tamzil_Host/Agents/Turns/AgentFrameSubjects.hpp"
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"
#include "tests/Tamzil_Host/Agents/Turns/AgentTurnsTestSupport.hpp"
#include "tests/support/LiveHeap.hpp"

#include <map>

namespace tamzil::agents::turn_tests {

namespace {

using Role = AgentFramesLane::Role;

TEST(AgentFrameSubjectsTest, TokenRuleTrimsBlanksAndTabsAndReplacesTheRest) {
    struct Case {
        std::string input;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"a.b c", "a_b_c"},
        {"  \tuser-1\t ", "user-1"},
        {"turn\n", "turn_"},
        {"x*y>z", "x_y_z"},
        {"in\tner\r", "in_ner_"},
        {"\x01" "a\x7f", "_a_"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AgentFrameSubjects::token(c.input), c.token) << "input: " << c.input;
    EXPECT_EQ(AgentFrameSubjects::frames("user-1", "a.b c"), "agent.frames.user-1.a_b_c");
    EXPECT_EQ(AgentFrameSubjects::dispatch("u.1", "mac 1"), "agent.dispatch.u_1.mac_1");
    EXPECT_EQ(AgentFrameSubjects::steer("u", "h"), "agent.steer.u.h");
}

TEST(AgentFrameSubjectsTest, UserIdIsTheThirdOfFourOrMorePieces) {
    EXPECT_EQ(AgentFrameSubjects::userIdOf("agent.dispatch.user-1.mac-1"), "user-1");
    EXPECT_EQ(AgentFrameSubjects::userIdOf("agent..dispatch.user-1.mac-1.extra"), "user-1");
    EXPECT_EQ(AgentFrameSubjects::userIdOf("agent.dispatch.user-1"), "");
}

std::string envelopeBytes(const std::string& turnId, v1::agent::AgentTurnFrameKind kind, std::uint64_t seq) {
    v1::agent::AgentTurnEnvelope envelope;
    envelope.set_turn_id(turnId);
    envelope.set_kind(kind);
    envelope.set_seq(seq);
    return envelope.SerializeAsString();
}

class AgentFramesLaneTest : public AgentTurnsBusTest {};

TEST_F(AgentFramesLaneTest, HeldFramesLeaveInOrderOnAttachAndOtherUsersFramesNever) {
    makeConnection();
    AgentFramesLane lane(logger);
    run([&]() -> asio::awaitable<void> {
        auto frames = co_await connectWithFrames();
        lane.publish("user-1", "a", envelopeBytes("a", v1::agent::AGENT_TURN_START, 0), Role::acknowledgement);
        lane.publish("user-1", "b", envelopeBytes("b", v1::agent::AGENT_TURN_EVENT, 1), Role::event);
        lane.publish("user-2", "z", envelopeBytes("z", v1::agent::AGENT_TURN_EVENT, 1), Role::event);
        lane.publish("user-1", "a", envelopeBytes("a", v1::agent::AGENT_TURN_EVENT, 1), Role::event);
        lane.publish("user-1", "b", envelopeBytes("b", v1::agent::AGENT_TURN_DONE, 2), Role::done);
        EXPECT_GT(lane.heldBytes(), 0u);

        lane.attach(connection, "user-1");
        EXPECT_EQ(lane.heldBytes(), 0u);
        // Another user's frame while attached is dropped too; the sentinel behind it shows it never left.
        lane.publish("user-2", "z", envelopeBytes("z", v1::agent::AGENT_TURN_DONE, 2), Role::done);
        lane.publish("user-1", "a", envelopeBytes("a", v1::agent::AGENT_TURN_DONE, 2), Role::done);
        const auto received = co_await receive(frames, 5);
        std::vector<std::string> order;
        for (const auto& [subject, envelope] : received) order.push_back(subject + "#" + std::to_string(envelope.seq()));
        const std::vector<std::string> expected = {"agent.frames.user-1.a#0", "agent.frames.user-1.b#1",
                                                   "agent.frames.user-1.a#1", "agent.frames.user-1.b#2",
                                                   "agent.frames.user-1.a#2"};
        EXPECT_EQ(order, expected);
        const auto dropped = hostLines("agent frame dropped — user changed");
        EXPECT_EQ(dropped.size(), 1u);
        if (!dropped.empty()) {
            EXPECT_NE(dropped[0].find("agent.frames.user-2.z"), std::string::npos);
        }

        // Detached again, frames wait for the next attach.
        lane.detach();
        lane.publish("user-1", "c", envelopeBytes("c", v1::agent::AGENT_TURN_EVENT, 1), Role::event);
        lane.attach(connection, "user-1");
        const auto later = co_await receive(frames, 1);
        EXPECT_EQ(later[0].first, "agent.frames.user-1.c");
    });
}

TEST_F(AgentFramesLaneTest, PastItsLimitTheDetachedLaneDropsTheOldestEventsOnly) {
    makeConnection();
    const auto frame = [](const std::string& turn, v1::agent::AgentTurnFrameKind kind, std::uint64_t seq) {
        return envelopeBytes(turn, kind, seq);
    };
    const auto size = [&](const std::string& turn, const std::string& bytes) {
        return std::string("user-1").size() + AgentFrameSubjects::frames("user-1", turn).size() + bytes.size() +
               AgentFramesLane::heldFrameCost;
    };
    const std::string ackA = frame("a", v1::agent::AGENT_TURN_START, 0);
    const std::string doneA = frame("a", v1::agent::AGENT_TURN_DONE, 7);
    const std::string ackB = frame("b", v1::agent::AGENT_TURN_START, 0);
    const std::string lastEvent = frame("a", v1::agent::AGENT_TURN_EVENT, 6);
    // Room for the acknowledgements, the done frame and one event.
    AgentFramesLane lane(logger, size("a", ackA) + size("a", doneA) + size("b", ackB) + size("a", lastEvent));
    run([&]() -> asio::awaitable<void> {
        auto frames = co_await connectWithFrames();
        lane.publish("user-1", "a", ackA, Role::acknowledgement);
        for (std::uint64_t seq = 1; seq <= 6; ++seq)
            lane.publish("user-1", "a", frame("a", v1::agent::AGENT_TURN_EVENT, seq), Role::event);
        lane.publish("user-1", "a", doneA, Role::done);
        lane.publish("user-1", "b", ackB, Role::acknowledgement);
        EXPECT_EQ(hostLines(AgentFramesLane::overflowLine).size(), 1u) << "one warning for the turn";

        lane.attach(connection, "user-1");
        lane.publish("user-1", "b", frame("b", v1::agent::AGENT_TURN_DONE, 1), Role::done);
        const auto received = co_await receive(frames, 5);
        std::vector<std::string> order;
        for (const auto& [subject, envelope] : received)
            order.push_back(envelope.turn_id() + "#" + std::to_string(envelope.kind()) + "/" + std::to_string(envelope.seq()));
        EXPECT_EQ(order, (std::vector<std::string>{"a#1/0", "a#2/6", "a#3/7", "b#1/0", "b#3/1"}));
    });
}

// Frames of a few bytes weigh their fixed cost too: counted by their bytes alone, the held
// frames would take many times the limit while the lane is detached.
TEST(AgentFramesLaneHeldTest, ManySmallFramesWhileDetachedStayNearTheLimit) {
    const auto systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog, "test"};
    constexpr std::size_t limit = 8 * 1024 * 1024;
    constexpr std::size_t frames = 1'000'000;
    AgentFramesLane lane(logger, limit);
    lane.publish("u", "t", "e", Role::event);
    const std::size_t before = tamzil::testing::liveHeapBytes();
    for (std::size_t index = 0; index < frames; ++index) lane.publish("u", "t", "e", Role::event);
    const std::size_t after = tamzil::testing::liveHeapBytes();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LE(lane.heldBytes(), limit);
    EXPECT_LT(grown, limit + 2 * 1024 * 1024) << "the heap grew by " << grown;
    EXPECT_EQ(systemLog->lines("natsrpc").size(), 1u) << "one warning for the turn";
}

}  // namespace

}  // namespace tamzil::agents::turn_tests
