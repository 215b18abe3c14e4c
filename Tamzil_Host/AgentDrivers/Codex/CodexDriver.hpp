// Agent turns on the Codex command-line program: one `codex app-server` per turn, spoken to in JSON-RPC 2.0.
#pragma once

#include "Tamzil_Host/AgentDrivers/Codex/CodexMessages.hpp"
#include "Tamzil_Host/AgentDrivers/Codex/CodexRunState.hpp"
#include "Tamzil_Host/AgentDrivers/PreparedLaunches.hpp"
#include "Tamzil_Host/Agents/Model/AgentDriver.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {
class RemoteLogger;
}
namespace tamzil::platform {
class Keychain;
}
namespace tamzil::agents {
class AgentCredentialsService;
class McpServerConfiguration;
}  // namespace tamzil::agents

namespace tamzil::drivers {

// One driver serves every Codex turn. Its one lock guards the turns' states and
// is held only for their lookups and updates: never across a write to an
// app-server, an event, a wait or a call into the engine. Closures that outlive
// a line (the handshake, approval and answer deliveries) hold the driver and
// the run weakly and look the turn's state up again by identity.
class CodexDriver final : public agents::AgentDriver, public std::enable_shared_from_this<CodexDriver> {
public:
    struct Dependencies {
        // Where the launch probes the Codex login and reads the keychain (both block).
        boost::asio::any_io_executor blocking;
        // The API-key decision; without it the key is inherited.
        std::shared_ptr<const agents::AgentCredentialsService> credentials = nullptr;
        // Its "deviceToken" item becomes TAMZIL_MCP_TOKEN.
        std::shared_ptr<platform::Keychain> keychain = nullptr;
        // The turn's MCP servers; without it none.
        std::shared_ptr<const agents::McpServerConfiguration> mcpServers = nullptr;
        std::function<host::EnvironmentMap()> childEnvironment = [] { return host::childProcessEnvironment(); };
        // RemoteLogger::shared() when null.
        std::shared_ptr<host::RemoteLogger> logger = nullptr;
    };

    // After SIGTERM at a turn's end the app-server has this long before SIGKILL.
    static constexpr std::chrono::seconds killGrace{1};
    static constexpr const char* userInputMethod = "item/tool/requestUserInput";
    // A request whose response is nested deeper than a line is read fails with this.
    static constexpr const char* tooDeepResponseError = "JSON-RPC response nested too deep";
    // A notification that may end the turn, nested deeper than a line is read, ends it with this (": <method>").
    static constexpr const char* tooDeepTurnEndError = "Codex turn end nested too deep to read";
    // A failed handshake step whose error has no text ends the turn with this.
    static constexpr const char* textlessFailure = "codex app-server request failed without an error text";

    static std::shared_ptr<CodexDriver> make(Dependencies dependencies);

    agents::AgentKind kind() const override { return v1::agent::AGENT_KIND_CODEX; }
    bool awaitsSidecarAck() const override { return false; }
    bool supportsSteer() const override { return true; }
    boost::asio::awaitable<agents::AgentLaunchSpec> launchSpec(const agents::AgentTurnContext& context) override;
    void start(const std::shared_ptr<agents::AgentRun>& run, const agents::AgentTurnContext& context) override;
    void handleStdoutLine(std::string_view line, const std::shared_ptr<agents::AgentRun>& run) override;
    std::optional<std::string> cancelPayload(const std::shared_ptr<agents::AgentRun>& run) override;
    std::optional<std::string> steerPayload(const std::string& text, const std::shared_ptr<agents::AgentRun>& run) override;
    void runDidFinish(const std::shared_ptr<agents::AgentRun>& run) override;

    // The phone's answers as the app-server takes them: question id -> {"answers": [texts]}.
    static nlohmann::json codexAnswers(const nlohmann::json& answers);
    // Launches whose starts have not taken what they prepared (none once each has started or ended).
    std::size_t launchesAwaitingStart() const { return mcpServersByTurn_.waiting(); }

private:
    struct LaunchEnvironment {
        host::EnvironmentMap environment;
        std::string authMode;
        // The turn's MCP servers, read with the keychain off the main strand.
        std::optional<nlohmann::json> mcpServers;
    };
    using McpReferences = google::protobuf::RepeatedPtrField<v1::agent::McpServerRef>;
    // What the handshake needs of the turn's context.
    struct HandshakeInputs {
        std::string prompt;
        std::vector<agents::FetchedAttachment> attachments;
        std::string cwd;
        std::optional<std::string> resumeSessionId;
    };
    // What an approval's closures know of it.
    struct ApprovalTicket {
        std::string turnId;
        std::string approvalId;
        std::string toolCallId;
        std::string toolName;
        std::string threadId;
        // Null: RemoteLogger::shared().
        std::shared_ptr<host::RemoteLogger> logger;
    };

    explicit CodexDriver(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

    boost::asio::awaitable<LaunchEnvironment> launchEnvironmentOnPool(std::optional<std::string> apiKey, McpReferences references,
                                                                      std::string workspace) const;
    // Blocking: the login probe and the keychain reads.
    LaunchEnvironment launchEnvironment(const std::optional<std::string>& apiKey, const McpReferences& references,
                                        const std::string& workspace) const;
    std::optional<nlohmann::json> takeMcpServers(const std::string& turnId);

    // The handshake: initialize, the thread, the turn; a failure ends the turn.
    static boost::asio::awaitable<void> handshake(std::weak_ptr<CodexDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                                  std::shared_ptr<CodexRunState> state, HandshakeInputs inputs);
    static boost::asio::awaitable<void> openTurn(std::weak_ptr<CodexDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                                 std::shared_ptr<CodexRunState> state, HandshakeInputs inputs);
    static boost::asio::awaitable<nlohmann::json> request(std::weak_ptr<CodexDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                                          std::shared_ptr<CodexRunState> state, std::string method,
                                                          nlohmann::json params);
    bool registerPendingRequest(CodexRunState::Completion completion, agents::AgentRun& run,
                                const std::shared_ptr<CodexRunState>& state, const std::string& method, nlohmann::json params);
    void failHandshake(const std::shared_ptr<agents::AgentRun>& run, const std::shared_ptr<CodexRunState>& state, std::string message);

    // The turn's state when it belongs to this run.
    std::shared_ptr<CodexRunState> stateOf(const agents::AgentRun& run) const;
    bool isCurrent(const agents::AgentRun& run, const std::shared_ptr<CodexRunState>& state) const;

    void handleResponse(CodexRunState& state, const nlohmann::json& message);
    // The completion waiting for that id, taken; empty when none waits.
    CodexRunState::Completion takePendingRequest(CodexRunState& state, std::int64_t id);
    void handleNotification(const std::shared_ptr<agents::AgentRun>& run, std::string_view line, const std::string& method);
    void endOnTooDeepNotification(const std::shared_ptr<agents::AgentRun>& run, const CodexMessages::LineHead& head);
    void handleServerRequest(const std::shared_ptr<agents::AgentRun>& run, const std::shared_ptr<CodexRunState>& state,
                             const nlohmann::json& message);
    void askForApproval(const std::shared_ptr<agents::AgentRun>& run, const std::shared_ptr<CodexRunState>& state,
                        const nlohmann::json& id, const std::string& method, const std::string& threadId,
                        const nlohmann::json& params);
    void handleUserInputRequest(const std::shared_ptr<agents::AgentRun>& run, const std::shared_ptr<CodexRunState>& state,
                                const nlohmann::json& id, const std::string& threadId, const nlohmann::json& params);

    static boost::asio::awaitable<bool> resolveApproval(std::weak_ptr<CodexDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                                        std::weak_ptr<CodexRunState> state, ApprovalTicket ticket, bool approved,
                                                        std::string decision, std::string reason);
    bool applyApproval(agents::AgentRun& run, const std::shared_ptr<CodexRunState>& state, const ApprovalTicket& ticket,
                       bool approved, const std::string& decision, const std::string& reason);
    void publishApprovalRequest(agents::AgentRun& run, const ApprovalTicket& ticket, const nlohmann::json& params) const;
    static void deliverUserInput(const std::weak_ptr<CodexDriver>& driver, const std::weak_ptr<agents::AgentRun>& run,
                                 const std::weak_ptr<CodexRunState>& state, const std::string& requestId,
                                 const nlohmann::json& answers);

    // Writes while the turn has its state; a warning and false without one.
    bool writeMessage(agents::AgentRun& run, const nlohmann::json& message);
    void sendNotification(agents::AgentRun& run, const std::string& method, nlohmann::json params);
    // Skipped once the run's engine is gone.
    static void emitEvent(agents::AgentRun& run, const nlohmann::json& event);
    host::RemoteLogger& logger() const;
    static void logApprovalDrop(std::string_view message, const ApprovalTicket& ticket, std::string_view reason);

    Dependencies dependencies_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<CodexRunState>> states_;
    // From a turn's launch to its start.
    PreparedLaunches<std::optional<nlohmann::json>> mcpServersByTurn_;
};

}  // namespace tamzil::drivers
