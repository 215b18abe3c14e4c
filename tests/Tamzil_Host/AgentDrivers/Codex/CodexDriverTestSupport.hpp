// What the Codex driver suites share: the engine with the driver over a temporary home, turns in
// folders of their own, the events and done reports they produced and the lines the app-server read.
#pragma once

#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

namespace tamzil::drivers::testing {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Polls a condition until it holds or the deadline passes.
inline bool codexEventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Every event (parsed) and done report of one turn.
class CodexRecordingSink final : public agents::AgentEventSink {
public:
    struct Done {
        std::int32_t exitCode = 0;
        std::string error;
        std::string sessionId;
        std::chrono::steady_clock::time_point at;
    };

    void emit(const std::string&, std::string payload) override {
        std::lock_guard guard(mutex_);
        events_.push_back(json::parse(payload, nullptr, false));
        changed_.notify_all();
    }
    void done(const std::string&, std::int32_t exitCode, const std::string& error, const std::string& sessionId) override {
        std::lock_guard guard(mutex_);
        dones_.push_back({exitCode, error, sessionId, std::chrono::steady_clock::now()});
        changed_.notify_all();
    }

    std::vector<json> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    std::vector<Done> dones() const {
        std::lock_guard guard(mutex_);
        return dones_;
    }
    std::optional<Done> waitForDone(std::chrono::milliseconds deadline = 30s) const {
        std::unique_lock guard(mutex_);
        if (!changed_.wait_for(guard, deadline, [&] { return !dones_.empty(); })) return std::nullopt;
        return dones_.front();
    }
    // The first event of the type (or notification of the method).
    std::optional<json> waitForEvent(const std::string& typeOrMethod, std::chrono::milliseconds deadline = 30s) const {
        std::unique_lock guard(mutex_);
        std::optional<json> found;
        changed_.wait_for(guard, deadline, [&] {
            for (const auto& event : events_)
                if (event.value("type", "") == typeOrMethod || event.value("method", "") == typeOrMethod) {
                    found = event;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<std::string> names() const {
        std::lock_guard guard(mutex_);
        std::vector<std::string> names;
        for (const auto& event : events_) names.push_back(event.contains("type") ? event.value("type", "") : event.value("method", ""));
        return names;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<json> events_;
    std::vector<Done> dones_;
};

// One turn: its folder (the app-server's working directory), its sink and its start.
struct CodexTestTurn {
    std::string id;
    tamzil::testing::TemporaryDirectory workspace;
    std::shared_ptr<CodexRecordingSink> sink = std::make_shared<CodexRecordingSink>();
    std::future<void> started;

    // The lines the app-server read, parsed.
    std::vector<json> received() const {
        std::ifstream in(workspace.path() / "codex-received.jsonl");
        std::vector<json> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
        return lines;
    }
    // The first line the app-server read with the method (or, for "response:<id>", the host's answer to that id).
    std::optional<json> receivedMessage(const std::string& key) const {
        for (const auto& line : received()) {
            const bool answers = key.rfind("response:", 0) == 0 && !line.contains("method") && line.contains("id") &&
                                 line["id"].dump() == key.substr(9);
            if (answers || line.value("method", "") == key) return line;
        }
        return std::nullopt;
    }
    std::optional<json> waitForReceived(const std::string& key, std::chrono::milliseconds deadline = 30s) const {
        std::optional<json> found;
        codexEventually([&] { return (found = receivedMessage(key)).has_value(); }, deadline);
        return found;
    }
    // The environment the app-server found.
    json environment() const {
        std::ifstream in(workspace.path() / "codex-env.json");
        return json::parse(in, nullptr, false);
    }
};

// A file keychain that counts its reads on one strand, the host's main strand, where none belongs:
// a Secret Service read there would hold sign-in, pairing and every other main-strand task.
class CodexStrandWatchingKeychain final : public platform::Keychain {
public:
    CodexStrandWatchingKeychain(const std::filesystem::path& file, asio::strand<asio::any_io_executor> watched)
        : file_(file, platform::HostKeychain::service), watched_(std::move(watched)) {}

    ReadResult read(std::string_view account) override {
        if (watched_.running_in_this_thread()) ++readsOnWatchedStrand_;
        return file_.read(account);
    }
    bool write(std::string_view account, std::string_view text) override { return file_.write(account, text); }
    bool remove(std::string_view account) override { return file_.remove(account); }
    int readsOnWatchedStrand() const { return readsOnWatchedStrand_; }

private:
    platform::FileKeychain file_;
    asio::strand<asio::any_io_executor> watched_;
    std::atomic<int> readsOnWatchedStrand_{0};
};

class CodexDriverTest : public ::testing::Test {
protected:
    CodexDriverTest() {
        agents::useAgentStartPhaseLog(capture->makeHandle("test", "AgentStart"));
        keychain->write(platform::HostKeychain::deviceTokenAccount, "device-token-1");
        agents::AgentRunServices services;
        services.mainExecutor = main;
        services.processExecutor = io.executor();
        services.approvalRouter = &approvals;
        services.userInputRouter = &userInputs;
        services.logger = logger;
        engine = agents::AgentRunEngine::make(std::move(services));
        CodexDriver::Dependencies d;
        d.blocking = pool.get_executor();
        d.credentials = credentials;
        d.keychain = keychain;
        d.mcpServers = mcpServers;
        d.childEnvironment = [this] { return environment(); };
        d.logger = logger;
        driver = CodexDriver::make(std::move(d));
    }
    ~CodexDriverTest() override {
        engine->cancelAll();
        io.settle();
        agents::useAgentStartPhaseLog(nullptr);
    }

    // What the app-server starts with: this home, and CODEX_HOME inside it.
    virtual host::EnvironmentMap environment() const {
        auto environment = home.childEnvironment();
        environment["CODEX_HOME"] = (home.path() / ".codex").string();
        return environment;
    }

    std::unique_ptr<CodexTestTurn> startTurn(const json& script, const json& options = json::object(),
                                             const std::function<void(v1::agent::AgentTurnStart&)>& edit = {}) {
        auto turn = std::make_unique<CodexTestTurn>();
        turn->id = "codex-turn-" + std::to_string(++turns);
        std::ofstream(turn->workspace.path() / "codex-script.json") << script.dump();
        v1::agent::AgentTurnStart start;
        start.mutable_workspace()->set_cwd(turn->workspace.path().string());
        start.set_prompt("fix the build");
        start.set_provider_options_json(options.dump());
        if (edit) edit(start);
        turn->started = asio::co_spawn(main, engine->start(turn->id, std::move(start), turn->sink, driver), asio::use_future);
        return turn;
    }

    // The log lines holding the fragment.
    std::vector<std::string> logLines(const std::string& fragment) const {
        std::vector<std::string> found;
        for (const auto& line : capture->lines())
            if (line.find(fragment) != std::string::npos) found.push_back(line);
        return found;
    }

    tamzil::testing::IoThread io;
    asio::strand<asio::any_io_executor> main = asio::make_strand(io.executor());
    asio::thread_pool pool{1};
    tamzil::testing::AgentHomeFolder home;
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<host::RemoteLogger> logger = std::make_shared<host::RemoteLogger>(capture);
    agents::ApprovalRouter approvals{*logger};
    agents::UserInputRouter userInputs;
    std::shared_ptr<CodexStrandWatchingKeychain> keychain =
        std::make_shared<CodexStrandWatchingKeychain>(home.path() / "keychain/secrets.json", main);
    std::shared_ptr<agents::McpServerConfiguration> mcpServers = std::make_shared<agents::McpServerConfiguration>(
        agents::McpServerConfiguration::Settings{"https://api.example.test", "mac-1", keychain, logger.get()});
    std::shared_ptr<agents::AgentDetection> detection =
        std::make_shared<agents::AgentDetection>(agents::AgentDetection::Dependencies{pool.get_executor(), home.path()});
    std::shared_ptr<agents::AgentCredentialsService> credentials = std::make_shared<agents::AgentCredentialsService>(
        agents::AgentCredentialsService::Dependencies{pool.get_executor(), home.path(), logger.get()}, detection);
    std::shared_ptr<agents::AgentRunEngine> engine;
    std::shared_ptr<CodexDriver> driver;
    int turns = 0;
};

}  // namespace tamzil::drivers::testing
