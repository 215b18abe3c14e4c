// The driver of the Claude Code and GitHub Copilot turns: one Node.js sidecar per turn, spoken to in the sidecar line protocol.
#pragma once

#include "Tamzil_Host/AgentDrivers/PreparedLaunches.hpp"
#include "Tamzil_Host/AgentDrivers/SidecarMessage.hpp"
#include "Tamzil_Host/AgentDrivers/SidecarStartMessage.hpp"
#include "Tamzil_Host/Agents/Model/AgentDriver.hpp"
#include "Tamzil_Host/Agents/Turns/ApprovalRouter.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <boost/asio/any_io_executor.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::drivers {

class ClaudeBackgroundWork;
class SidecarApprovalAcks;
class SidecarInstaller;

// One design for both agents; the Copilot driver differs in its kind, its
// installer, the credential decision of its environment, its start message and
// attachments, and it has no background-work report, task log or context probe.
class SidecarDriver final : public agents::AgentDriver, public std::enable_shared_from_this<SidecarDriver> {
public:
    using McpReferences = google::protobuf::RepeatedPtrField<v1::agent::McpServerRef>;

    // A turn's MCP server map; a token given here is the sidecar's TAMZIL_MCP_TOKEN, which the map's headers name.
    struct McpServers {
        nlohmann::json servers;
        std::optional<std::string> environmentToken;
    };

    struct Dependencies {
        SidecarKind sidecar = SidecarKind::claude;
        std::shared_ptr<SidecarInstaller> installer;
        // Where the login and keychain look-ups of a launch run.
        boost::asio::any_io_executor blocking;
        // Whether this computer has the agent's own login (Copilot only). Blocks.
        std::function<bool(std::string_view agent)> hasLocalCredential;
        // The MCP server map of a turn, nothing when none is configured. Blocks.
        std::function<std::optional<McpServers>(const McpReferences& references, const std::string& workspace)> mcpServerConfigs;
        std::function<host::EnvironmentMap()> environment = [] { return host::childProcessEnvironment(); };
        // RemoteLogger::shared() when null.
        std::shared_ptr<host::RemoteLogger> logger;
        // The wait for the sidecar's approval_ack (timer "approval ack timeout").
        std::chrono::milliseconds approvalAckTimeout{5'000};
    };

    static std::shared_ptr<SidecarDriver> make(Dependencies dependencies);
    ~SidecarDriver() override;

    agents::AgentKind kind() const override;
    bool awaitsSidecarAck() const override { return true; }
    bool supportsSteer() const override { return false; }
    boost::asio::awaitable<agents::AgentLaunchSpec> launchSpec(const agents::AgentTurnContext& context) override;
    void start(const std::shared_ptr<agents::AgentRun>& run, const agents::AgentTurnContext& context) override;
    void handleStdoutLine(std::string_view line, const std::shared_ptr<agents::AgentRun>& run) override;
    std::optional<std::string> cancelPayload(const std::shared_ptr<agents::AgentRun>& run) override;
    void runDidFinish(const std::shared_ptr<agents::AgentRun>& run) override;

    // "cd '<program folder>' && exec node '<program file>'".
    static std::string launchCommand(const std::filesystem::path& program);
    // Launches whose starts have not taken what they prepared (none once each has started or ended).
    std::size_t launchesAwaitingStart() const { return prepared_.waiting(); }

private:
    // What a launch looked up off the main executor for the start message.
    struct Prepared {
        bool localLogin = false;
        std::optional<McpServers> mcpServers;
    };

    explicit SidecarDriver(Dependencies dependencies);

    static boost::asio::awaitable<agents::AgentLaunchSpec> launch(std::shared_ptr<SidecarDriver> self, std::string turnId,
                                                                  std::string cwd, std::string detail,
                                                                  McpReferences references, std::string workspace);
    static boost::asio::awaitable<Prepared> prepare(std::shared_ptr<SidecarDriver> self, McpReferences references,
                                                    std::string workspace);
    static boost::asio::awaitable<bool> approvalHandler(std::weak_ptr<SidecarDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                                        std::shared_ptr<host::RemoteLogger> logger, std::string agentName,
                                                        std::string turnId, std::string approvalId, agents::ApprovalIdentity identity, bool approved,
                                                        std::string decision, std::string reason);

    void onAck(const SidecarAck& ack, const std::shared_ptr<agents::AgentRun>& run) const;
    void onEvent(const nlohmann::json& event, const std::shared_ptr<agents::AgentRun>& run);
    void onDone(const SidecarDone& done, const std::shared_ptr<agents::AgentRun>& run) const;
    // An approval request with an id: registered before it is published. True when taken.
    bool interceptApproval(const nlohmann::json& event, const std::shared_ptr<agents::AgentRun>& run);
    void registerUserInput(const std::string& requestId, const std::shared_ptr<agents::AgentRun>& run) const;
    std::optional<Prepared> takePrepared(const std::string& turnId);
    bool claude() const { return dependencies_.sidecar == SidecarKind::claude; }
    const std::string& agentName() const { return agentName_; }

    const Dependencies dependencies_;
    const std::string agentName_;
    const std::shared_ptr<host::RemoteLogger> logger_;
    const std::shared_ptr<SidecarApprovalAcks> acks_;
    const std::unique_ptr<ClaudeBackgroundWork> background_;
    PreparedLaunches<Prepared> prepared_;
};

}  // namespace tamzil::drivers
