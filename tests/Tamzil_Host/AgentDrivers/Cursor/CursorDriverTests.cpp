// The Cursor driver against a fake `cursor-agent acp`: handshake, session loading, prompt, failures, cancel and unknown requests.
#include "tests/Tamzil_Host/AgentDrivers/Cursor/CursorDriverTestSupport.hpp"
#include "tests/support/Eventually.hpp"

#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Threads/UnfilteredThreads.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tamzil::drivers::testing {
namespace {

using namespace std::chrono_literals;

// A keychain whose reads wait until the test lets them go, as a Secret Service that is slow to answer.
class CursorWaitingKeychain final : public platform::Keychain {
public:
    ReadResult read(std::string_view) override {
        std::unique_lock guard(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return released_; });
        return {std::string("device-token"), platform::KeychainStatus::success};
    }
    bool write(std::string_view, std::string_view) override { return false; }
    bool remove(std::string_view) override { return false; }

    bool waitUntilEntered() {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 10s, [this] { return entered_; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// True once the process has ended with all its threads, so none holds its files (a zombie not
// yet reaped, or gone); false when it still runs at the deadline. Its first thread shows as a
// zombie while the others may still be ending.
bool cursorProcessEnded(pid_t pid, std::chrono::seconds deadline) {
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    return tamzil::testing::eventually(
        [&process] {
            std::ifstream stat(process / "stat");
            std::string line;
            if (!std::getline(stat, line)) return true;
            const auto state = line.rfind(") ");
            const bool zombie =
                state != std::string::npos && state + 2 < line.size() && (line[state + 2] == 'Z' || line[state + 2] == 'X');
            std::size_t threads = 0;
            std::error_code error;
            for (std::filesystem::directory_iterator task(process / "task", error), end; !error && task != end; task.increment(error))
                ++threads;
            return zombie && threads <= 1;
        },
        deadline);
}

std::vector<std::string> cursorEventTypes(const std::vector<json>& events) {
    std::vector<std::string> types;
    for (const auto& event : events) types.push_back(event.value("type", ""));
    return types;
}

TEST_F(CursorDriverTest, AFreshTurnHandshakesInOrderAndEndsWithTheResult) {
    script({{"methods", {{"session/prompt", {{"answer", {{"result", {{"stopReason", "max_tokens"}}}}}}}}}});
    const auto done = runTurn({});
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(done.sessionId, "sess-new");
    EXPECT_EQ(home.readFile("cursor-args"), "acp");
    const auto lines = received();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (json{{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "initialize"},
                              {"params",
                               {{"protocolVersion", 1},
                                {"clientInfo", {{"name", "tamzil-host"}, {"title", "Tamzil Host"}, {"version", "0.1.0"}}},
                                {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}}}}}));
    EXPECT_EQ(lines[1], (json{{"jsonrpc", "2.0"},
                              {"id", 2},
                              {"method", "session/new"},
                              {"params", {{"cwd", workspace.path().string()}, {"mcpServers", json::array()}}}}));
    EXPECT_EQ(lines[2], (json{{"jsonrpc", "2.0"},
                              {"id", 3},
                              {"method", "session/prompt"},
                              {"params", {{"sessionId", "sess-new"}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}}}}));
    EXPECT_EQ(events(), (std::vector<json>{{{"type", "__init__"}, {"sessionId", "sess-new"}},
                                           {{"type", "__result__"}, {"stopReason", "max_tokens"}}}));
}

TEST_F(CursorDriverTest, ModelAndConfigOptionsGoOutBeforeThePrompt) {
    struct Case {
        std::string name;
        std::string model;
        json options;
        std::vector<std::string> requests;
        std::vector<json> settings;
    };
    const std::vector<Case> cases = {
        {"model and named options", "gpt-5", json{{"fastMode", true}, {"mode", "plan"}, {"model", "ignored"}},
         {"initialize 1", "session/new 2", "session/set_model 3", "session/set_config_option 4", "session/set_config_option 5",
          "session/prompt 6"},
         {{{"sessionId", "sess-new"}, {"modelId", "gpt-5"}},
          {{"sessionId", "sess-new"}, {"configId", "fastMode"}, {"value", true}, {"type", "boolean"}},
          {{"sessionId", "sess-new"}, {"configId", "mode"}, {"value", "plan"}}}},
        {"model from the options, modelOptions", "",
         json{{"model", "sonnet"}, {"modelOptions", {{"  ", "blank key"}, {"depth", 3}, {" effort\t", "high"}}}},
         {"initialize 1", "session/new 2", "session/set_model 3", "session/set_config_option 4", "session/prompt 5"},
         {{{"sessionId", "sess-new"}, {"modelId", "sonnet"}}, {{"sessionId", "sess-new"}, {"configId", "effort"}, {"value", "high"}}}},
        {"failing settings are ignored", "gpt-5", json{{"mode", "x"}},
         {"initialize 1", "session/new 2", "session/set_model 3", "session/set_config_option 4", "session/prompt 5"},
         {{{"sessionId", "sess-new"}, {"modelId", "gpt-5"}}, {{"sessionId", "sess-new"}, {"configId", "mode"}, {"value", "x"}}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json failing{{"answer", {{"error", {{"code", -32602}, {"message", "no"}}}}}};
        script(c.name == "failing settings are ignored"
                   ? json{{"methods", {{"session/set_model", failing}, {"session/set_config_option", failing}}}}
                   : json::object());
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        CursorTurn turn;
        turn.turnId = "options-" + std::to_string(++index);
        turn.model = c.model;
        turn.options = c.options;
        EXPECT_EQ(runTurn(turn).exitCode, 0);
        EXPECT_EQ(receivedRequests(), c.requests);
        std::vector<json> settings;
        for (const auto& line : received())
            if (line["method"].get<std::string>().starts_with("session/set_")) settings.push_back(line["params"]);
        EXPECT_EQ(settings, c.settings);
    }
}

TEST_F(CursorDriverTest, AResumedTurnLoadsItsSessionWithoutTheReplayElseOpensANewOne) {
    struct Case {
        std::string name;
        std::string sessionId;
        bool resumed;
        bool loadFails;
        std::vector<std::string> requests;
        std::string openedSession;
    };
    const std::vector<Case> cases = {
        {"loaded", "sess-old", true, false, {"initialize 1", "session/load 2", "session/prompt 3"}, "sess-old"},
        {"load failed", "sess-old", true, true, {"initialize 1", "session/load 2", "session/new 3", "session/prompt 4"}, "sess-new"},
        {"not resumed", "sess-old", false, false, {"initialize 1", "session/new 2", "session/prompt 3"}, "sess-new"},
        {"no session id", "", true, false, {"initialize 1", "session/new 2", "session/prompt 3"}, "sess-new"},
    };
    const json replayed = cursorUpdate({{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "old"}}}});
    const json fresh = cursorUpdate({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "new"}}}});
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json load{{"steps", json::array({{{"send", replayed}}})}};
        if (c.loadFails) load["answer"] = {{"error", {{"code", -32002}, {"message", "unknown session"}}}};
        script({{"methods", {{"session/load", load}, {"session/prompt", {{"steps", json::array({{{"send", fresh}}})}}}}}});
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        CursorTurn turn;
        turn.turnId = "resume-" + std::to_string(++index);
        turn.sessionId = c.sessionId;
        turn.isResumed = c.resumed;
        EXPECT_EQ(runTurn(turn).sessionId, c.openedSession);
        EXPECT_EQ(receivedRequests(), c.requests);
        for (const auto& line : received()) {
            if (line["method"] != "session/load") continue;
            EXPECT_EQ(line["params"], (json{{"sessionId", "sess-old"}, {"cwd", workspace.path().string()}, {"mcpServers", json::array()}}));
        }
        EXPECT_EQ(events(), (std::vector<json>{{{"type", "__init__"}, {"sessionId", c.openedSession}},
                                               {{"type", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "new"}}}},
                                               {{"type", "__result__"}, {"stopReason", "end_turn"}}}));
    }
}

TEST_F(CursorDriverTest, AFailedHandshakeEndsTheTurnWithOneErrorEvent) {
    struct Case {
        std::string name;
        json script;
        std::string message;
    };
    const json boom{{"code", -32603}, {"message", "boom"}};
    const std::vector<Case> cases = {
        {"initialize refused", {{"methods", {{"initialize", {{"answer", {{"error", boom}}}}}}}}, "JSON-RPC error -32603: boom"},
        {"no session id", {{"methods", {{"session/new", {{"answer", {{"result", {{"sessionId", ""}}}}}}}}}},
         "session/new returned no sessionId"},
        {"session/new refused, stderr", {{"stderr", "login required\n"},
          {"methods", {{"session/new", {{"steps", json::array({{{"sleep", 100}}})}, {"answer", {{"error", boom}}}}}}}},
         "JSON-RPC error -32603: boom | stderr: login required\n"},
        {"prompt refused with object data",
         {{"methods", {{"session/prompt", {{"answer", {{"error", {{"code", -32000}, {"message", "busy"}, {"data", {{"retry", 1}}}}}}}}}}}},
         R"(JSON-RPC error -32000: busy - {"retry":1})"},
        {"prompt refused with text data",
         {{"methods", {{"session/prompt", {{"answer", {{"error", {{"code", -32000}, {"message", "busy"}, {"data", "later"}}}}}}}}}},
         "JSON-RPC error -32000: busy"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.script);
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        CursorTurn turn;
        turn.turnId = "failing-" + std::to_string(++index);
        const auto done = runTurn(turn);
        EXPECT_EQ(done.exitCode, 1);
        EXPECT_EQ(done.error, c.message);
        const auto all = events();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), (json{{"type", "__error__"}, {"message", c.message}}));
        const auto types = cursorEventTypes(all);
        EXPECT_EQ(std::count(types.begin(), types.end(), "__error__"), 1);
    }
}

TEST_F(CursorDriverTest, PromptBlocksCarryTheTextAndTheImagesOnlyAndAnEmptyResultEndsTheTurn) {
    script({{"methods", {{"session/prompt", {{"answer", {{"result", json::object()}}}}}}}});
    CursorTurn turn;
    turn.options = {{"attachments", json::array({{{"url", "https://example.test/a.pdf"}}, {{"url", "https://example.test/b.png"}}})}};
    const auto done = runTurn(turn);
    EXPECT_EQ(done.exitCode, 0);
    const auto lines = received();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["params"]["prompt"],
              (json::array({{{"type", "text"}, {"text", "hello"}}, {{"type", "image"}, {"data", "iVBO"}, {"mimeType", "image/png"}}})));
    EXPECT_EQ(events().back(), (json{{"type", "__result__"}, {"stopReason", "end_turn"}}));
}

TEST_F(CursorDriverTest, UnknownAgentRequestsAreRefusedAndResponsesAreMatchedByTheirIds) {
    const json steps = json::array({
        {{"send", cursorAgentRequest("t-1", "terminal/create", {{"command", "ls"}})}},
        {{"await", "t-1"}},
        {{"send", cursorAgentRequest(5, "fs/unknown", json::object())}},
        {{"await", 5}},
        {{"send", {{"jsonrpc", "2.0"}, {"id", "abc"}, {"result", {{"stopReason", "letters"}}}}}},
        {{"send", {{"jsonrpc", "2.0"}, {"id", "3"}, {"result", {{"stopReason", "text id"}}}}}},
    });
    script({{"methods", {{"session/prompt", {{"steps", steps}, {"hold", true}}}}}});
    EXPECT_EQ(runTurn({}).exitCode, 0);
    EXPECT_EQ(answerTo("t-1"),
              (json{{"jsonrpc", "2.0"}, {"id", "t-1"}, {"error", {{"code", -32601}, {"message", "method not implemented: terminal/create"}}}}));
    EXPECT_EQ(answerTo(5), (json{{"jsonrpc", "2.0"}, {"id", 5}, {"error", {{"code", -32601}, {"message", "method not implemented: fs/unknown"}}}}));
    EXPECT_EQ(events().back(), (json{{"type", "__result__"}, {"stopReason", "text id"}}));
}

TEST_F(CursorDriverTest, ACancelNamesTheOpenSessionAndTheAgentsAnswerEndsTheTurn) {
    script({{"cancelStopReason", "cancelled"}, {"methods", {{"session/prompt", {{"hold", true}}}}}});
    begin({});
    ASSERT_TRUE(waitForRequests(3));
    cancel("turn-1");
    const auto done = waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(received().back(), (json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "sess-new"}}}}));
    EXPECT_EQ(events().back(), (json{{"type", "__result__"}, {"stopReason", "cancelled"}}));
}

TEST_F(CursorDriverTest, ACancelBeforeTheSessionIsOpenEndsTheTurnAtOnceAndFailsThePendingRequest) {
    script({{"methods", {{"initialize", {{"hold", true}}}}}});
    begin({});
    ASSERT_TRUE(waitForRequests(1));
    cancel("turn-1");
    const auto done = waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    EXPECT_EQ(receivedRequests(), (std::vector<std::string>{"initialize 1"}));
    EXPECT_TRUE(events().empty()) << "no __error__ after the turn ended";
}

TEST_F(CursorDriverTest, ALocalLoginKeepsTheHostsApiKeyFromTheAgent) {
    for (const bool login : {true, false}) {
        SCOPED_TRACE(login);
        localLogin = login;
        script(json::object());
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        CursorTurn turn;
        turn.turnId = login ? "login" : "no-login";
        environmentExtras["CURSOR_API_KEY"] = "host-key";
        EXPECT_EQ(runTurn(turn).exitCode, 0);
        const auto seen = json::parse(home.readFile("cursor-env"));
        EXPECT_EQ(seen.contains("CURSOR_API_KEY"), !login);
    }
}

TEST_F(CursorDriverTest, ARequestThatCannotBeWrittenEndsTheTurnInsteadOfWaitingForAnAnswer) {
    // A working directory whose name is no UTF-8 cannot go into the JSON of session/new.
    const std::string folder = "f\xff";
    std::filesystem::create_directory(workspace.path() / folder);
    script(json::object());
    CursorTurn turn;
    turn.cwd = folder;
    const auto done = runTurn(turn);
    EXPECT_EQ(done.exitCode, 1);
    EXPECT_EQ(done.error, "session/new could not be written to the agent");
    EXPECT_EQ(receivedRequests(), (std::vector<std::string>{"initialize 1"}));
    EXPECT_EQ(events(), (std::vector<json>{{{"type", "__error__"}, {"message", "session/new could not be written to the agent"}}}));
}

TEST_F(CursorDriverTest, AnAgentThatExitsDuringTheHandshakeEndsTheTurnWithItsOwnExitStatus) {
    // The agent answers initialize and exits 3 at once.
    script({{"stderr", "no network\n"}, {"methods", {{"initialize", {{"steps", json::array({{{"awaitFile", "go"}}})}, {"exit", 3}}}}}});
    begin({});
    ASSERT_TRUE(waitForRequests(1));
    const auto run = engine->runningRun("turn-1");
    ASSERT_TRUE(run);
    // The main strand, and the loop that reads the agent with it, waits until the agent has ended:
    // session/new goes out after the end, to an input nobody reads. The agent's start file is
    // written off the loop, as the loop may make no disk call.
    std::promise<bool> ended;
    boost::asio::post(main, [&, pid = run->pid()] {
        platform::UnfilteredThreads::start([&] { home.writeFile("go", ""); }).join();
        ended.set_value(cursorProcessEnded(pid, 30s));
    });
    ASSERT_TRUE(ended.get_future().get()) << "the agent never exited";
    const auto done = waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 3);
    EXPECT_EQ(done->error, "cursor agent exited 3: no network");
    EXPECT_EQ(receivedRequests(), (std::vector<std::string>{"initialize 1"}));
    EXPECT_TRUE(events().empty());
}

TEST_F(CursorDriverTest, TheDeviceTokenOfTheMcpServersIsReadOffTheMainStrand) {
    const auto keychain = std::make_shared<CursorWaitingKeychain>();
    auto d = dependencies();
    d.mcpServers = std::make_shared<agents::McpServerConfiguration>(
        agents::McpServerConfiguration::Settings{"https://api.example.test", "mac-1", keychain, logger.get()});
    driver = CursorDriver::make(std::move(d));
    script(json::object());
    CursorTurn turn;
    turn.mcpServerIds = {"docs"};
    begin(turn);
    ASSERT_TRUE(keychain->waitUntilEntered());
    std::promise<void> ran;
    boost::asio::post(main, [&ran] { ran.set_value(); });
    const bool mainAnswered = ran.get_future().wait_for(30s) == std::future_status::ready;
    keychain->release();
    EXPECT_TRUE(mainAnswered) << "the main strand waited for the keychain";
    ASSERT_TRUE(waitForDone());
    const auto lines = received();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["method"], "session/new");
    EXPECT_EQ(lines[1]["params"]["mcpServers"][0]["headers"][0], (json{{"name", "Authorization"}, {"value", "Bearer device-token"}}));
}

// A cursor-agent in sh that answers the handshake at once (the host writes "id" first):
// it starts in a few milliseconds, so many turns run in little time and answer fast.
constexpr const char* cursorQuickAgent = R"(while IFS= read -r line; do
  id=${line#*\"id\":}
  id=${id%%,*}
  case $line in
    *'"method":"initialize"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":1}}\n' "$id" ;;
    *'"method":"session/new"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"sessionId":"sess-quick"}}\n' "$id" ;;
    *'"method":"session/prompt"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"stopReason":"end_turn"}}\n' "$id" ;;
  esac
done
)";

TEST_F(CursorDriverTest, EveryOneOfManyShortTurnsEndsWithItsDone) {
    home.writeProgram(".local/bin/cursor-agent", cursorQuickAgent);
    constexpr int turns = 200;
    constexpr int together = 50;
    for (int first = 0; first < turns; first += together) {
        std::vector<std::shared_ptr<agents::turn_tests::RecordingSink>> sinks;
        for (int index = first; index < first + together; ++index) {
            sinks.push_back(std::make_shared<agents::turn_tests::RecordingSink>());
            CursorTurn turn;
            turn.turnId = "short-" + std::to_string(index);
            begin(turn, sinks.back());
        }
        for (std::size_t index = 0; index < sinks.size(); ++index) {
            const auto done = sinks[index]->waitForDone(20s);
            ASSERT_TRUE(done) << "turn short-" << first + static_cast<int>(index) << " never ended";
            EXPECT_EQ(done->exitCode, 0) << done->error;
            EXPECT_EQ(done->sessionId, "sess-quick");
        }
    }
}

}  // namespace
}  // namespace tamzil::drivers::testing
