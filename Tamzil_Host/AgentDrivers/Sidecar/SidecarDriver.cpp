// SidecarDriver: launch, start message, the sidecar's lines, approvals and answers, cancel and the end of a turn.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarDriver.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include "Tamzil_Host/AgentDrivers/Sidecar/ClaudeBackgroundWork.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarApprovalAcks.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstaller.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarShell.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarTurnOptions.hpp"
#include "Tamzil_Host/AgentDrivers/SidecarLineCodec.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentContextProbes.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::drivers {

namespace asio = boost::asio;
using agents::AgentRun;
using nlohmann::json;

namespace {

constexpr const char* sidecarCopilotProvider = "copilot";

template <typename... Handlers>
struct SidecarLineVisitor : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
SidecarLineVisitor(Handlers...) -> SidecarLineVisitor<Handlers...>;

std::string sidecarWorkspaceOf(const v1::agent::AgentTurnStart& start) { return start.has_workspace() ? start.workspace().cwd() : std::string(); }

std::string sidecarLaunchDetail(SidecarKind sidecar, const agents::AgentTurnContext& context, const SidecarTurnOptions& options) {
    std::string detail = "cwd=" + context.cwd + " workingDirectory=" + options.workingDirectory;
    if (sidecar == SidecarKind::claude) detail += " runtimeMode=" + options.runtimeMode.value_or("-");
    return detail + " resumed=" + (context.req.is_resumed() ? "true" : "false");
}

}  // namespace

std::shared_ptr<SidecarDriver> SidecarDriver::make(Dependencies dependencies) {
    return std::shared_ptr<SidecarDriver>(new SidecarDriver(std::move(dependencies)));
}

SidecarDriver::SidecarDriver(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      agentName_(agents::agentKindName(dependencies_.sidecar == SidecarKind::claude ? v1::agent::AGENT_KIND_CLAUDE
                                                                                   : v1::agent::AGENT_KIND_COPILOT)),
      logger_(dependencies_.logger ? dependencies_.logger
                                   : std::shared_ptr<host::RemoteLogger>(&host::RemoteLogger::shared(), [](host::RemoteLogger*) {})),
      acks_(std::make_shared<SidecarApprovalAcks>(agentName_, logger_, dependencies_.approvalAckTimeout)),
      background_(std::make_unique<ClaudeBackgroundWork>(logger_)) {}

SidecarDriver::~SidecarDriver() = default;

agents::AgentKind SidecarDriver::kind() const {
    return claude() ? v1::agent::AGENT_KIND_CLAUDE : v1::agent::AGENT_KIND_COPILOT;
}

std::string SidecarDriver::launchCommand(const std::filesystem::path& program) {
    return "cd " + host::shellSingleQuoted(program.parent_path().string()) + " && exec node " +
           host::shellSingleQuoted(program.filename().string());
}

asio::awaitable<agents::AgentLaunchSpec> SidecarDriver::launchSpec(const agents::AgentTurnContext& context) {
    const SidecarTurnOptions options = SidecarTurnOptions::parse(dependencies_.sidecar, context);
    return launch(shared_from_this(), context.turnId, context.cwd, sidecarLaunchDetail(dependencies_.sidecar, context, options),
                  context.req.mcp_servers(), sidecarWorkspaceOf(context.req));
}

asio::awaitable<agents::AgentLaunchSpec> SidecarDriver::launch(std::shared_ptr<SidecarDriver> self, std::string turnId, std::string cwd,
                                                               std::string detail, McpReferences references, std::string workspace) {
    const std::string& name = self->agentName();
    agents::logAgentStartPhase(name, turnId, "request resolved", std::nullopt, detail);
    const auto installStart = agents::AgentStartClock::now();
    auto installing = self->dependencies_.installer->ensureInstalled();
    const std::filesystem::path program = co_await std::move(installing);
    agents::logAgentStartPhase(name, turnId, "sidecar ready", installStart, "script=" + program.string());

    auto preparing = host::awaitPoolWork(self->dependencies_.blocking, prepare(self, std::move(references), std::move(workspace)));
    const Prepared prepared = co_await std::move(preparing);
    // Let go with the `AgentLaunchSpec` when the start never comes: it holds the device token.
    std::shared_ptr<const void> kept = self->prepared_.keep(turnId, prepared);

    agents::AgentLaunchSpec spec;
    spec.executable = SidecarShell::program;
    spec.arguments = SidecarShell::arguments(launchCommand(program));
    spec.environment = self->dependencies_.environment();
    if (!self->claude()) {
        // The computer's own Copilot login wins over an inherited token.
        const auto decision = prepared.localLogin ? agents::AuthEnvironment::strip() : agents::AuthEnvironment::inherit();
        spec.environment = agents::AgentCredentialsService::applyAuthEnvironment(sidecarCopilotProvider, std::move(spec.environment), decision);
        agents::logAgentStartPhase(name, turnId, "auth resolved", std::nullopt,
                                   std::string("authMode=") + (prepared.localLogin ? "login" : "token"));
    }
    // Kept off the command line: the agent reads it where its MCP headers name it.
    if (prepared.mcpServers && prepared.mcpServers->environmentToken)
        spec.environment[agents::McpServerConfiguration::tokenVariable] = *prepared.mcpServers->environmentToken;
    spec.currentDirectory = cwd;
    spec.usesStdin = true;
    spec.preparedForStart = std::move(kept);
    co_return spec;
}

asio::awaitable<SidecarDriver::Prepared> SidecarDriver::prepare(std::shared_ptr<SidecarDriver> self, McpReferences references,
                                                                std::string workspace) {
    Prepared prepared;
    const auto& dependencies = self->dependencies_;
    if (!self->claude() && dependencies.hasLocalCredential) prepared.localLogin = dependencies.hasLocalCredential(sidecarCopilotProvider);
    if (dependencies.mcpServerConfigs) prepared.mcpServers = dependencies.mcpServerConfigs(references, workspace);
    co_return prepared;
}

std::optional<SidecarDriver::Prepared> SidecarDriver::takePrepared(const std::string& turnId) { return prepared_.take(turnId); }

void SidecarDriver::start(const std::shared_ptr<AgentRun>& run, const agents::AgentTurnContext& context) {
    const SidecarTurnOptions options = SidecarTurnOptions::parse(dependencies_.sidecar, context);
    Prepared prepared = takePrepared(context.turnId).value_or(Prepared{});
    // A token only for a computer without its own Copilot login, as the launch decided.
    std::optional<nlohmann::json> servers;
    if (prepared.mcpServers) servers = std::move(prepared.mcpServers->servers);
    const SidecarStartMessage message = options.startMessage(context, std::move(servers), !prepared.localLogin);
    run->writeJSONLine(SidecarLineCodec::start(dependencies_.sidecar, message));
}

void SidecarDriver::handleStdoutLine(std::string_view line, const std::shared_ptr<AgentRun>& run) {
    auto message = SidecarLineCodec::decode(line);
    if (!message) return;
    std::visit(SidecarLineVisitor{
                   [](const SidecarReady&) {},
                   [&](const SidecarAck& ack) { onAck(ack, run); },
                   [&](const SidecarEvent& event) { onEvent(event.event, run); },
                   [&](const SidecarApprovalAck& ack) { acks_->acknowledged(run->turnId(), ack.approvalId, ack.ok, ack.error); },
                   [&](const SidecarBackgroundTasks& report) {
                       if (claude()) background_->reported(run->turnId(), report.tasks);
                   },
                   [&](const SidecarDone& done) { onDone(done, run); },
               },
               *message);
}

void SidecarDriver::onAck(const SidecarAck& ack, const std::shared_ptr<AgentRun>& run) const {
    const auto engine = run->engine();
    if (!engine) return;
    // Every ack reads as the answer to the start; the engine takes only the first.
    if (ack.ok)
        engine->resolveStart(run);
    else
        engine->failStart(run, ack.error.value_or(agentName() + " sidecar rejected start"));
}

void SidecarDriver::onEvent(const json& event, const std::shared_ptr<AgentRun>& run) {
    if (!run->engine()) return;
    if (claude()) {
        agents::logClaudeContextProbe(*logger_, event, run->turnId());
        background_->logTaskEvent(run->turnId(), event);
    }
    if (interceptApproval(event, run)) return;
    if (const auto requestId = SidecarLineCodec::userInputRequestId(event)) registerUserInput(*requestId, run);
    std::string payload;
    try {
        payload = event.dump();
    } catch (const json::exception&) {
        return;
    }
    run->emitEvent(std::move(payload));
}

bool SidecarDriver::interceptApproval(const json& event, const std::shared_ptr<AgentRun>& run) {
    const auto request = SidecarLineCodec::approvalRequest(event);
    if (!request) return false;
    const auto engine = run->engine();
    // Taken whether or not the engine is still there.
    if (!engine) return true;
    std::string payload;
    try {
        payload = event.dump();
    } catch (const json::exception&) {
        return true;
    }
    const agents::ApprovalIdentity identity{request->toolCallId, request->toolName};
    agents::ApprovalRouter::Handler handler = [driver = weak_from_this(), weakRun = std::weak_ptr<AgentRun>(run), logger = logger_,
                                               name = agentName(), turnId = run->turnId(), approvalId = request->approvalId,
                                               identity](bool approved, std::string decision, std::string reason) {
        return approvalHandler(driver, weakRun, logger, name, turnId, approvalId, identity, approved, std::move(decision),
                               std::move(reason));
    };
    // Published only once the handler is registered, so the phone never sees a request nobody could answer.
    auto publish = [weakRun = std::weak_ptr<AgentRun>(run), payload = std::move(payload)] {
        if (const auto live = weakRun.lock()) live->emitEvent(payload);
    };
    engine->registerApprovalRequest(run, request->approvalId, request->toolCallId, request->toolName, std::move(handler),
                                    std::move(publish));
    return true;
}

asio::awaitable<bool> SidecarDriver::approvalHandler(std::weak_ptr<SidecarDriver> driver, std::weak_ptr<AgentRun> run,
                                                     std::shared_ptr<host::RemoteLogger> logger, std::string agentName,
                                                     std::string turnId, std::string approvalId, agents::ApprovalIdentity identity, bool approved,
                                                     std::string decision, std::string reason) {
    const auto self = driver.lock();
    const auto liveRun = run.lock();
    if (!self || !liveRun) {
        const std::string gone = !self ? "driver deallocated" : "run deallocated";
        SidecarApprovalAcks::logApproval(*logger, "error", agentName + " approval dropped — " + gone, turnId, approvalId, gone, identity);
        co_return false;
    }
    if (decision.empty()) decision = approved ? "accept" : "decline";
    auto delivering = SidecarApprovalAcks::deliver(self->acks_, liveRun, std::move(approvalId), approved, std::move(decision),
                                                   std::move(reason), std::move(identity));
    const bool delivered = co_await std::move(delivering);
    co_return delivered;
}

void SidecarDriver::registerUserInput(const std::string& requestId, const std::shared_ptr<AgentRun>& run) const {
    const auto engine = run->engine();
    if (!engine) return;
    // The protocol has no acknowledgement for answers: written, and nothing waits.
    engine->registerUserInputRequest(run, requestId, [weakRun = std::weak_ptr<AgentRun>(run), requestId](const json& answers) {
        if (const auto live = weakRun.lock()) live->writeJSONLine(SidecarLineCodec::userInputResponse(live->turnId(), requestId, answers));
    });
}

void SidecarDriver::onDone(const SidecarDone& done, const std::shared_ptr<AgentRun>& run) const {
    if (claude()) background_->done(run->turnId());
    if (const auto engine = run->engine()) engine->finish(run, done.exitCode, done.error);
    // The sidecar exits when its input ends.
    run->closeStdin();
}

std::optional<std::string> SidecarDriver::cancelPayload(const std::shared_ptr<AgentRun>& run) {
    return SidecarLineCodec::cancelLine(run->turnId());
}

void SidecarDriver::runDidFinish(const std::shared_ptr<AgentRun>& run) {
    prepared_.forget(run->turnId());
    if (claude()) background_->forget(run->turnId());
    acks_->abandonTurn(run->turnId());
}

}  // namespace tamzil::drivers
