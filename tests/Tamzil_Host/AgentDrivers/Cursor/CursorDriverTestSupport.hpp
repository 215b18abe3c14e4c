// A Cursor turn run by the real engine against the fake `cursor-agent acp` in a temporary home.
#pragma once

#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorDriver.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/SqliteDatabase.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/Tamzil_Host/Agents/Runs/ScriptedAgentDriver.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::drivers::testing {

using nlohmann::json;

struct CursorTurn {
    std::string turnId = "turn-1";
    std::string prompt = "hello";
    std::string model;
    std::string sessionId;
    bool isResumed = false;
    json options = json::object();
    // The start's working directory, relative to the workspace.
    std::string cwd;
    // MCP server references of the start, by id.
    std::vector<std::string> mcpServerIds;
};

class CursorDriverTest : public ::testing::Test {
protected:
    CursorDriverTest();
    ~CursorDriverTest() override;

    // The fake agent's script for the next turn; its log of received lines is emptied.
    void script(const json& script);
    // The driver's dependencies as the fixture makes them.
    CursorDriver::Dependencies dependencies();
    // Starts the turn; the start's outcome is not waited for. Its events go to `into`, else to `sink`.
    void begin(const CursorTurn& turn, std::shared_ptr<agents::AgentEventSink> into = nullptr);
    // begin, then the done report (exit code -1 when none came in time).
    agents::turn_tests::RecordingSink::Done runTurn(const CursorTurn& turn);
    std::optional<agents::turn_tests::RecordingSink::Done> waitForDone() const { return sink->waitForDone(std::chrono::seconds(30)); }

    std::vector<json> received() const;
    // True once the agent received that many lines.
    bool waitForRequests(std::size_t count) const;
    // The received requests' methods in order, with their ids.
    std::vector<std::string> receivedRequests() const;
    // The received answer to the agent's request of this id.
    json answerTo(const json& id) const;
    std::vector<json> events() const;
    // The first event the test accepts, waited for.
    std::optional<json> waitForEvent(const std::function<bool(const json&)>& test) const;
    std::vector<std::string> logLines() const;
    // The log line holding the text, waited for; "" when none came.
    std::string waitForLog(const std::string& text) const;

    agents::ApprovalResolution resolveApproval(const std::string& approvalId, bool approved, const std::string& decision);
    void answerQuestion(const std::string& requestId, const json& answers);
    void cancel(const std::string& turnId);

    tamzil::testing::AgentHomeFolder home;
    tamzil::testing::TemporaryDirectory workspace;
    tamzil::testing::TemporaryDirectory support;
    tamzil::testing::IoThread io;
    boost::asio::strand<boost::asio::any_io_executor> main = boost::asio::make_strand(io.executor());
    // The driver's blocking pool, apart from the loop that reads the agents' output.
    boost::asio::thread_pool blocking{2};
    // Where the driver handles the agent's lines that wait on the disk, as the host's own pool for them.
    boost::asio::thread_pool diskWork{2};
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<host::RemoteLogger> logger = std::make_shared<host::RemoteLogger>(capture);
    agents::ApprovalRouter approvals{*logger};
    agents::UserInputRouter userInputs;
    std::shared_ptr<files::FileMirror> mirror;
    bool localLogin = false;
    static boost::asio::awaitable<bool> loginAnswer(bool answer) { co_return answer; }
    // Added to the agent's environment (as if the host had them).
    host::EnvironmentMap environmentExtras;
    std::shared_ptr<CursorDriver> driver;
    std::shared_ptr<agents::AgentRunEngine> engine;
    std::shared_ptr<agents::turn_tests::RecordingSink> sink = std::make_shared<agents::turn_tests::RecordingSink>();
};

// A session/update notification of the agent.
json cursorUpdate(json update, const std::string& sessionId = "sess-new");
// One of the agent's own requests.
json cursorAgentRequest(const json& id, const std::string& method, json params);
// The session's store under the home, held in an exclusive transaction: every look-up in it
// finds it busy until the connection goes.
std::unique_ptr<files::SqliteConnection> lockCursorStore(const std::filesystem::path& home, const std::string& sessionId);

}  // namespace tamzil::drivers::testing
