// The Codex driver against the real `codex app-server` (installed by scripts/test.sh) in a temporary home without network.
#include "tests/Tamzil_Host/AgentDrivers/Codex/CodexDriverTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace tamzil::drivers::testing {
namespace {

class CodexRealAppServerTest : public CodexDriverTest {
protected:
    // ~/.local/bin/codex runs the real program and keeps a copy of what the host writes to it.
    bool installRealCodexWithTranscript() {
        const auto real = tamzil::testing::AgentHomeFolder::realProgramsBin() / "codex";
        if (!std::filesystem::exists(real)) return false;
        home.writeProgram(".local/bin/codex", "tee -a \"$PWD/codex-received.jsonl\" | '" + real.string() + "' \"$@\"\n");
        std::filesystem::create_directories(home.path() / ".codex");
        return true;
    }

    void cancel(const std::string& turnId) {
        asio::co_spawn(main, [&]() -> asio::awaitable<void> {
            engine->cancel(turnId);
            co_return;
        }, asio::use_future).get();
    }

    static bool groupIsGone(pid_t group) { return ::kill(-group, 0) == -1 && errno == ESRCH; }
};

TEST_F(CodexRealAppServerTest, OpensATurnForwardsItsNotificationsOutlivesRetriesAndEndsAtACancel) {
    ASSERT_TRUE(installRealCodexWithTranscript()) << "scripts/test.sh installs it in "
                                                  << tamzil::testing::AgentHomeFolder::realProgramsBin().string();
    const auto turn = startTurn(json::object());
    ASSERT_EQ(turn->started.wait_for(30s), std::future_status::ready);
    turn->started.get();
    const auto run = engine->runningRun(turn->id);
    ASSERT_TRUE(run);
    const pid_t group = run->pid();

    const auto init = turn->sink->waitForEvent("__init__", 60s);
    ASSERT_TRUE(init) << json(turn->sink->names());
    const std::string threadId = (*init)["sessionId"];
    EXPECT_FALSE(threadId.empty());
    // The closed network makes the app-server retry; the turn goes on meanwhile.
    const auto retrying = turn->sink->waitForEvent("error", 60s);
    ASSERT_TRUE(retrying) << json(turn->sink->names());
    EXPECT_EQ((*retrying)["params"]["willRetry"], true);
    EXPECT_TRUE(turn->sink->dones().empty());
    const auto names = turn->sink->names();
    for (const char* method : {"thread/started", "turn/started"})
        EXPECT_NE(std::find(names.begin(), names.end(), method), names.end()) << method << " in " << json(names);

    const auto received = turn->received();
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(received[0]["method"], "initialize");
    EXPECT_EQ(received[0]["id"], 1);
    EXPECT_EQ(received[1], json({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}}));
    EXPECT_EQ(received[2]["method"], "thread/start");
    EXPECT_EQ(received[2]["id"], 2);
    EXPECT_EQ(received[3]["method"], "turn/start");
    EXPECT_EQ(received[3]["id"], 3);
    EXPECT_EQ(received[3]["params"]["threadId"], threadId);

    // The app-server ignores turn/stop: the engine ends the turn half a second later.
    const auto cancelledAt = std::chrono::steady_clock::now();
    cancel(turn->id);
    const auto done = turn->sink->waitForDone(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    EXPECT_EQ(done->sessionId, threadId);
    const auto waited = done->at - cancelledAt;
    EXPECT_GE(waited, 450ms);
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LE(waited, 20s);
    EXPECT_TRUE(turn->waitForReceived("turn/stop"));
    EXPECT_EQ(turn->receivedMessage("turn/stop"), json({{"jsonrpc", "2.0"}, {"method", "turn/stop"}, {"params", json::object()}}));
    EXPECT_TRUE(codexEventually([&] { return groupIsGone(group); }, 30s)) << "the app-server outlived its turn";
}

}  // namespace
}  // namespace tamzil::drivers::testing
