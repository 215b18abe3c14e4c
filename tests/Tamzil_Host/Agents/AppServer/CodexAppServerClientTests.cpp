// The one-shot app-server client against a fake app-server script and the real Codex program.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexAppServerClient.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexAppServerExchange.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace tamzil::drivers::CodexAppServer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* rateLimitsRead = "account/rateLimits/read";

class CodexAppServerClientTest : public ::testing::Test {
protected:
    void SetUp() override { home.installFakeCodex(); }

    void given(const std::string& file, const std::string& text) { home.writeFile(file, text); }

    json call(const std::string& method = rateLimitsRead, json params = json::object(),
              std::chrono::milliseconds timeout = 20s) {
        const Client client(home.childEnvironment());
        return io.run(client.call(method, std::move(params), timeout));
    }

    std::string failure(std::chrono::milliseconds timeout = 20s) {
        try {
            call(rateLimitsRead, json::object(), timeout);
        } catch (const CallError& error) {
            return error.message();
        }
        ADD_FAILURE() << "the call succeeded";
        return {};
    }

    static std::string textOf(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::vector<json> received() const {
        std::ifstream in(home.path() / "received");
        std::vector<json> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }

    // Reaped: no process, not even a zombie, has the fake's pid.
    bool fakeIsGone() const {
        std::ifstream in(home.path() / "pid");
        pid_t pid = 0;
        in >> pid;
        return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
    }

    tamzil::testing::AgentHomeFolder home;
    tamzil::testing::IoThread io;
};

TEST_F(CodexAppServerClientTest, InitializesSendsOneRequestAndReturnsItsResult) {
    const std::string credits =
        R"({"rateLimitResetCredits":{"availableCount":1,"credits":[{"id":"c1","status":"available"}]}})";
    given("answer", R"({"jsonrpc":"2.0","id":2,"result":)" + credits + "}\n");
    EXPECT_EQ(call("account/rateLimitResetCredit/consume", json{{"creditId", "c1"}}), json::parse(credits));

    const auto lines = received();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Client::initializeParams()}}));
    EXPECT_EQ(Client::initializeParams().dump(),
              R"({"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tamzil-host","title":"Tamzil Host","version":"0.1.0"}})");
    EXPECT_EQ(lines[1], (json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}}));
    EXPECT_EQ(lines[2], (json{{"jsonrpc", "2.0"},
                              {"id", 2},
                              {"method", "account/rateLimitResetCredit/consume"},
                              {"params", {{"creditId", "c1"}}}}));
    EXPECT_TRUE(fakeIsGone());
}

// Asio's reactor can report the pidfd ready while the process still runs; the stand-in is an end
// descriptor that reads ready from the start. The exchange goes on to its answer, and still ends
// the process.
TEST_F(CodexAppServerClientTest, AWakeOfTheEndBeforeTheProcessEndsIsNotItsEnd) {
    given("answer", R"({"jsonrpc":"2.0","id":2,"result":{"read":true}})" "\n");
    const int earlyWake = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(earlyWake, 0);
    EXPECT_EQ(io.run(Exchange::run(home.childEnvironment(), rateLimitsRead, json::object(), 20s, earlyWake)),
              (json{{"read", true}}));
    EXPECT_TRUE(fakeIsGone());
}

TEST_F(CodexAppServerClientTest, OnlyTheResponseToTheRequestCompletesIt) {
    given("before-initialize", "Welcome to the login shell\n\n[1,2]\n");
    given("answer",
          R"({"jsonrpc":"2.0","method":"account/updated","params":{}})" "\n"
          R"({"jsonrpc":"2.0","id":7,"method":"item/tool/call","params":{}})" "\n"
          R"({"jsonrpc":"2.0","id":null,"result":"null id"})" "\n"
          R"({"jsonrpc":"2.0","id":"2x","result":"text id"})" "\n"
          R"({"jsonrpc":"2.0","id":3,"result":"another request's"})" "\n"
          R"({"jsonrpc":"2.0","id":"2","result":{"rateLimits)");
    given("answer-later", R"(":{"primary":null}}})" "\n" R"({"jsonrpc":"2.0","id":2,"result":"late"})" "\n");
    EXPECT_EQ(call(), (json{{"rateLimits", {{"primary", nullptr}}}}));
}

TEST_F(CodexAppServerClientTest, ResultsAndErrorsOfTheAnswer) {
    struct Case {
        std::string answer;
        std::optional<json> result;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"id":2,"result":null})", json(nullptr), ""},
        {R"({"id":2.0,"result":"number id"})", json("number id"), ""},
        {R"({"id":"+2","result":"signed text id"})", json("signed text id"), ""},
        {R"({"id":2,"result":1,"error":{"code":-32601,"message":"Method not found"}})", std::nullopt,
         "JSON-RPC error -32601: Method not found"},
        {R"({"id":2,"error":{"message":"no code"}})", std::nullopt, "JSON-RPC error : no code"},
        {R"({"id":2,"error":{"code":-1}})", std::nullopt, "JSON-RPC error -1: (no message)"},
        {R"({"id":2,"error":"plain"})", std::nullopt, "plain"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.answer);
        given("answer", each.answer + "\n");
        if (each.result)
            EXPECT_EQ(call(), *each.result);
        else
            EXPECT_EQ(failure(), each.error);
        EXPECT_TRUE(fakeIsGone());
    }
}

TEST_F(CodexAppServerClientTest, AnAnswerLeftBehindByAnEndedProcessStillCounts) {
    given("mode", "answer-exit");
    given("answer", R"({"id":2,"result":{"done":true}})" "\n");
    EXPECT_EQ(call(), (json{{"done", true}}));
}

TEST_F(CodexAppServerClientTest, AProcessThatEndsFirstFailsTheCallWithItsStandardError) {
    given("mode", "exit");
    given("stderr", "\xff\xfe not text\nfatal: not signed in\n");
    EXPECT_EQ(failure(), "codex app-server exited before completing | stderr: fatal: not signed in\n");
    EXPECT_TRUE(fakeIsGone());
}

TEST_F(CodexAppServerClientTest, OnlyTheFirst500CharactersOfStandardErrorJoinTheMessage) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "é";
    given("stderr", text + text + "\n");
    given("answer", R"({"id":2,"error":{"code":1,"message":"refused"}})" "\n");
    std::string first500;
    for (int i = 0; i < 500; ++i) first500 += "é";
    EXPECT_EQ(failure(), "JSON-RPC error 1: refused | stderr: " + first500);
}

TEST_F(CodexAppServerClientTest, ASilentServerTimesOutAndIsEndedEvenWhenItIgnoresSigterm) {
    for (const char* mode : {"silent", "stubborn"}) {
        SCOPED_TRACE(mode);
        given("mode", mode);
        std::filesystem::remove(home.path() / "received");
        const Client client(home.childEnvironment());
        // The limit passes on the held clock, once the server has read the initialize request: by then it has
        // written its pid and set its trap.
        std::optional<std::future<json>> calling;
        platform::TimerClock::Hold hold;
        calling.emplace(boost::asio::co_spawn(io.context(), client.call(rateLimitsRead, json::object(), 400ms),
                                              boost::asio::use_future));
        tamzil::testing::eventually([&] { return textOf(home.path() / "received").ends_with("\n"); });
        ASSERT_TRUE(hold.awaitAndExpire(Client::callLimitWaitName, 1));
        ASSERT_EQ(calling->wait_for(30s), std::future_status::ready);
        try {
            calling->get();
            ADD_FAILURE() << "the call succeeded";
        } catch (const CallError& error) {
            EXPECT_EQ(error.message(), "codex app-server 'account/rateLimits/read' timed out");
        }
        ASSERT_EQ(hold.waits().size(), 1u);
        EXPECT_EQ(hold.waits()[0].length, 400ms);
        EXPECT_TRUE(fakeIsGone());
    }
}

TEST_F(CodexAppServerClientTest, WithoutTheProgramTheShellsComplaintIsTheReason) {
    std::filesystem::remove(home.path() / ".local/bin/codex");
    const auto message = failure();
    EXPECT_EQ(message.rfind("codex app-server exited before completing | stderr: ", 0), 0u) << message;
    EXPECT_NE(message.find("codex"), std::string::npos);
}

TEST_F(CodexAppServerClientTest, TheRealCodexAnswersInitializeAndRefusesRateLimitsWithoutALogin) {
    ASSERT_TRUE(home.installRealCodex()) << "scripts/test.sh installs it in " << home.realProgramsBin().string();
    auto environment = home.childEnvironment();
    environment["CODEX_HOME"] = (home.path() / ".codex").string();
    std::filesystem::create_directories(home.path() / ".codex");
    const Client client(environment);
    try {
        io.run(client.call(rateLimitsRead, json::object(), 30s), 40s);
        ADD_FAILURE() << "read rate limits without a login";
    } catch (const CallError& error) {
        EXPECT_EQ(error.message().rfind("JSON-RPC error -32600: codex account authentication required to read rate limits", 0), 0u)
            << error.message();
    }
}

}  // namespace
}  // namespace tamzil::drivers::CodexAppServer
