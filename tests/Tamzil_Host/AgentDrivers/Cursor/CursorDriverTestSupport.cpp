// CursorDriverTest: the engine, the driver and the fake agent of one test.
#include "tests/Tamzil_Host/AgentDrivers/Cursor/CursorDriverTestSupport.hpp"

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace tamzil::drivers::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The images a turn's "attachments" option stands for: a PDF and a PNG.
asio::awaitable<std::vector<agents::FetchedAttachment>> cursorFetchedAttachments(json, std::string) {
    co_return std::vector<agents::FetchedAttachment>{{"application/pdf", "a.pdf", "UERG", std::nullopt},
                                                     {"image/png", "b.png", "iVBO", std::nullopt}};
}

template <typename Found>
std::optional<Found> cursorEventually(const std::function<std::optional<Found>()>& look, std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (auto found = look()) return found;
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

json cursorUpdate(json update, const std::string& sessionId) {
    return json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", sessionId}, {"update", std::move(update)}}}};
}

json cursorAgentRequest(const json& id, const std::string& method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

CursorDriverTest::CursorDriverTest() {
    home.installFakeCursorAgent();
    mirror = std::make_shared<files::FileMirror>(support.path() / "files.db");
    driver = CursorDriver::make(dependencies());

    agents::AgentRunServices services;
    services.mainExecutor = main;
    services.processExecutor = io.executor();
    services.fetchAttachments = &cursorFetchedAttachments;
    services.approvalRouter = &approvals;
    services.userInputRouter = &userInputs;
    services.logger = logger;
    engine = agents::AgentRunEngine::make(std::move(services));
}

CursorDriver::Dependencies CursorDriverTest::dependencies() {
    CursorDriver::Dependencies d;
    d.environment = [this] {
        auto environment = home.childEnvironment();
        for (const auto& [name, value] : environmentExtras) environment[name] = value;
        return environment;
    };
    d.hasLocalLogin = [this] { return loginAnswer(localLogin); };
    d.blocking = blocking.get_executor();
    d.diskWork = diskWork.get_executor();
    d.fileMirror = mirror;
    d.home = home.path();
    d.logger = logger;
    return d;
}

CursorDriverTest::~CursorDriverTest() {
    asio::post(main, [engine = engine] { engine->cancelAll(); });
    io.settle();
    blocking.join();
    diskWork.join();
}

void CursorDriverTest::script(const json& script) {
    home.writeFile("cursor-script.json", script.dump());
    std::filesystem::remove(home.path() / "received");
}

void CursorDriverTest::begin(const CursorTurn& turn, std::shared_ptr<agents::AgentEventSink> into) {
    v1::agent::AgentTurnStart start;
    start.mutable_workspace()->set_cwd(workspace.path().string());
    start.set_cwd(turn.cwd);
    for (const auto& id : turn.mcpServerIds) start.add_mcp_servers()->set_id(id);
    start.set_prompt(turn.prompt);
    start.set_model(turn.model);
    start.set_session_id(turn.sessionId);
    start.set_is_resumed(turn.isResumed);
    start.set_provider_options_json(turn.options.dump());
    if (!into) into = sink;
    asio::co_spawn(main, engine->start(turn.turnId, std::move(start), std::move(into), driver), asio::detached);
}

agents::turn_tests::RecordingSink::Done CursorDriverTest::runTurn(const CursorTurn& turn) {
    begin(turn);
    const auto done = waitForDone();
    if (!done) ADD_FAILURE() << "no done report";
    return done.value_or(agents::turn_tests::RecordingSink::Done{-1, "", ""});
}

std::vector<json> CursorDriverTest::received() const {
    std::ifstream in(home.path() / "received");
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

bool CursorDriverTest::waitForRequests(std::size_t count) const {
    return cursorEventually<bool>([&]() -> std::optional<bool> {
               if (received().size() >= count) return true;
               return std::nullopt;
           })
        .has_value();
}

std::vector<std::string> CursorDriverTest::receivedRequests() const {
    std::vector<std::string> requests;
    for (const auto& line : received())
        if (line.contains("method")) requests.push_back(line["method"].get<std::string>() + (line.contains("id") ? " " + line["id"].dump() : ""));
    return requests;
}

json CursorDriverTest::answerTo(const json& id) const {
    const auto answer = cursorEventually<json>([&]() -> std::optional<json> {
        for (const auto& line : received())
            if (!line.contains("method") && line.value("id", json()) == id) return line;
        return std::nullopt;
    });
    return answer.value_or(json());
}

std::vector<json> CursorDriverTest::events() const {
    std::vector<json> parsed;
    for (const auto& event : sink->events()) parsed.push_back(json::parse(event));
    return parsed;
}

std::optional<json> CursorDriverTest::waitForEvent(const std::function<bool(const json&)>& test) const {
    return cursorEventually<json>([&]() -> std::optional<json> {
        for (const auto& event : events())
            if (test(event)) return event;
        return std::nullopt;
    });
}

std::vector<std::string> CursorDriverTest::logLines() const {
    return capture->lines();
}

std::string CursorDriverTest::waitForLog(const std::string& text) const {
    return cursorEventually<std::string>([&]() -> std::optional<std::string> {
               for (const auto& line : logLines())
                   if (line.find(text) != std::string::npos) return line;
               return std::nullopt;
           })
        .value_or("");
}

agents::ApprovalResolution CursorDriverTest::resolveApproval(const std::string& approvalId, bool approved, const std::string& decision) {
    auto resolving = asio::co_spawn(main, approvals.resolve(approvalId, approved, decision, ""), asio::use_future);
    return resolving.get();
}

void CursorDriverTest::answerQuestion(const std::string& requestId, const json& answers) {
    std::promise<void> answered;
    asio::post(main, [&] {
        if (auto handler = userInputs.take(requestId)) (*handler)(answers);
        answered.set_value();
    });
    answered.get_future().get();
}

void CursorDriverTest::cancel(const std::string& turnId) {
    asio::post(main, [engine = engine, turnId] { engine->cancel(turnId); });
}

std::unique_ptr<files::SqliteConnection> lockCursorStore(const std::filesystem::path& home, const std::string& sessionId) {
    const auto folder = home / ".cursor/acp-sessions" / sessionId;
    std::filesystem::create_directories(folder);
    auto lock = std::make_unique<files::SqliteConnection>((folder / "store.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    lock->execute("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB); BEGIN EXCLUSIVE; INSERT INTO blobs VALUES ('x', x'00');");
    return lock;
}

}  // namespace tamzil::drivers::testing
