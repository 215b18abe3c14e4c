// CodexDriver: the app-server's own requests, approvals and questions for the phone, and their answers.
#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

namespace tamzil::drivers {

namespace asio = boost::asio;
using agents::AgentRun;

namespace {

nlohmann::json codexResult(const nlohmann::json& id, nlohmann::json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::optional<std::string> codexItemId(const nlohmann::json& params) {
    const auto found = params.find("itemId");
    if (found == params.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// "params.questions" when it is a list of objects.
nlohmann::json codexQuestions(const nlohmann::json& params) {
    const auto found = params.find("questions");
    if (found == params.end() || !found->is_array()) return nlohmann::json::array();
    for (const auto& question : *found)
        if (!question.is_object()) return nlohmann::json::array();
    return *found;
}

bool codexIsListOfTexts(const nlohmann::json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_string()) return false;
    return true;
}

}  // namespace

void CodexDriver::handleServerRequest(const std::shared_ptr<AgentRun>& run, const std::shared_ptr<CodexRunState>& state,
                                      const nlohmann::json& message) {
    const auto& id = message.at("id");
    const auto& method = message.at("method").get_ref<const std::string&>();
    const auto params = message.find("params");
    const nlohmann::json& requestParams =
        params != message.end() && params->is_object() ? *params : static_cast<const nlohmann::json&>(nlohmann::json::object());
    std::optional<std::string> threadId;
    {
        std::lock_guard guard(lock_);
        threadId = state->threadId;
    }
    if (!threadId) {
        writeMessage(*run, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32603}, {"message", "No threadId in session"}}}});
        return;
    }
    if (method == userInputMethod) return handleUserInputRequest(run, state, id, *threadId, requestParams);
    if (const auto decision = CodexTurnParameters::autoDecision(state->turn.runtimeMode, method)) {
        writeMessage(*run, codexResult(id, {{"decision", *decision}}));
        return;
    }
    askForApproval(run, state, id, method, *threadId, requestParams);
}

void CodexDriver::askForApproval(const std::shared_ptr<AgentRun>& run, const std::shared_ptr<CodexRunState>& state,
                                 const nlohmann::json& id, const std::string& method, const std::string& threadId,
                                 const nlohmann::json& params) {
    ApprovalTicket ticket;
    ticket.turnId = run->turnId();
    ticket.approvalId = platform::SecureRandom::uuidUppercase();
    ticket.toolCallId = codexItemId(params).value_or(ticket.approvalId);
    ticket.toolName = method;
    ticket.threadId = threadId;
    ticket.logger = dependencies_.logger;
    {
        std::lock_guard guard(lock_);
        state->pendingApprovals[ticket.approvalId] = id;
    }
    const auto engine = run->engine();
    // Without the engine the request stays unanswered until the turn ends.
    if (!engine) return;
    const std::weak_ptr<CodexDriver> weakDriver = weak_from_this();
    const std::weak_ptr<AgentRun> weakRun = run;
    const std::weak_ptr<CodexRunState> weakState = state;
    agents::ApprovalRouter::Handler resolve = [weakDriver, weakRun, weakState, ticket](bool approved, std::string decision,
                                                                                       std::string reason) {
        return resolveApproval(weakDriver, weakRun, weakState, ticket, approved, std::move(decision), std::move(reason));
    };
    std::function<void()> publish = [weakDriver, weakRun, ticket, params] {
        const auto driver = weakDriver.lock();
        const auto liveRun = weakRun.lock();
        if (driver && liveRun) driver->publishApprovalRequest(*liveRun, ticket, params);
    };
    engine->registerApprovalRequest(run, ticket.approvalId, ticket.toolCallId, ticket.toolName, std::move(resolve), std::move(publish));
}

void CodexDriver::publishApprovalRequest(AgentRun& run, const ApprovalTicket& ticket, const nlohmann::json& params) const {
    emitEvent(run, {{"type", "__approval_request__"},
                    {"approvalId", ticket.approvalId},
                    {"threadId", ticket.threadId},
                    {"toolCallId", ticket.toolCallId},
                    {"kind", ticket.toolName},
                    {"payload", params}});
}

asio::awaitable<bool> CodexDriver::resolveApproval(std::weak_ptr<CodexDriver> weakDriver, std::weak_ptr<AgentRun> weakRun,
                                                   std::weak_ptr<CodexRunState> weakState, ApprovalTicket ticket, bool approved,
                                                   std::string decision, std::string reason) {
    const auto driver = weakDriver.lock();
    if (!driver) {
        logApprovalDrop("codex approval dropped — driver deallocated", ticket, "driver deallocated");
        co_return false;
    }
    const auto run = weakRun.lock();
    if (!run) {
        logApprovalDrop("codex approval dropped — run deallocated", ticket, "run deallocated");
        co_return false;
    }
    const auto state = weakState.lock();
    if (!state || !driver->isCurrent(*run, state)) {
        logApprovalDrop("codex approval dropped — run state missing", ticket, "provider state missing");
        co_return false;
    }
    co_return driver->applyApproval(*run, state, ticket, approved, decision, reason);
}

bool CodexDriver::applyApproval(AgentRun& run, const std::shared_ptr<CodexRunState>& state, const ApprovalTicket& ticket, bool approved,
                                const std::string& decision, const std::string& reason) {
    std::optional<nlohmann::json> rpcId;
    {
        std::lock_guard guard(lock_);
        const auto found = state->pendingApprovals.find(ticket.approvalId);
        if (found != state->pendingApprovals.end()) rpcId = found->second;
    }
    if (!rpcId) {
        logApprovalDrop("codex approval dropped — no stored JSON-RPC id", ticket, "rpc id missing");
        return false;
    }
    const std::string written = !decision.empty() ? decision : (approved ? "accept" : "decline");
    nlohmann::json result = {{"decision", written}};
    if (!reason.empty()) result["reason"] = reason;
    if (!writeMessage(run, codexResult(*rpcId, std::move(result)))) {
        logApprovalDrop("codex approval write failed", ticket, "stdin write failed");
        return false;
    }
    {
        std::lock_guard guard(lock_);
        state->pendingApprovals.erase(ticket.approvalId);
    }
    emitEvent(run, {{"type", "__approval_resolved__"},
                    {"approvalId", ticket.approvalId},
                    {"threadId", ticket.threadId},
                    {"toolCallId", ticket.toolCallId},
                    {"decision", written},
                    {"approved", written != "decline"}});
    return true;
}

void CodexDriver::handleUserInputRequest(const std::shared_ptr<AgentRun>& run, const std::shared_ptr<CodexRunState>& state,
                                         const nlohmann::json& id, const std::string& threadId, const nlohmann::json& params) {
    const std::string requestId = codexItemId(params).value_or(platform::SecureRandom::uuidUppercase());
    nlohmann::json questions = codexQuestions(params);
    {
        std::lock_guard guard(lock_);
        state->pendingUserInputs[requestId] = id;
    }
    const auto engine = run->engine();
    if (!engine) return;
    engine->registerUserInputRequest(
        run, requestId,
        [weakDriver = weak_from_this(), weakRun = std::weak_ptr<AgentRun>(run), weakState = std::weak_ptr<CodexRunState>(state),
         requestId](const nlohmann::json& answers) { deliverUserInput(weakDriver, weakRun, weakState, requestId, answers); });
    emitEvent(*run, {{"type", "__user_input_request__"},
                     {"requestId", requestId},
                     {"threadId", threadId},
                     {"toolCallId", requestId},
                     {"questions", std::move(questions)}});
}

void CodexDriver::deliverUserInput(const std::weak_ptr<CodexDriver>& weakDriver, const std::weak_ptr<AgentRun>& weakRun,
                                   const std::weak_ptr<CodexRunState>& weakState, const std::string& requestId,
                                   const nlohmann::json& answers) {
    const auto driver = weakDriver.lock();
    const auto run = weakRun.lock();
    const auto state = weakState.lock();
    if (!driver || !run || !state) return;
    nlohmann::json rpcId;
    {
        std::lock_guard guard(driver->lock_);
        const auto found = driver->states_.find(run->turnId());
        if (found == driver->states_.end() || found->second != state) return;
        const auto pending = state->pendingUserInputs.find(requestId);
        if (pending == state->pendingUserInputs.end()) return;
        rpcId = std::move(pending->second);
        state->pendingUserInputs.erase(pending);
    }
    if (!driver->writeMessage(*run, codexResult(rpcId, {{"answers", codexAnswers(answers)}}))) {
        // Answers that never reached the agent are not reported as resolved.
        driver->logger().log("error", "agent", "codex user input write failed",
                             {{"turnId", run->turnId()}, {"requestId", requestId}, {"reason", "stdin write failed"}});
        return;
    }
    emitEvent(*run, {{"type", "__user_input_resolved__"}, {"requestId", requestId}, {"toolCallId", requestId}, {"answers", answers}});
}

nlohmann::json CodexDriver::codexAnswers(const nlohmann::json& answers) {
    nlohmann::json converted = nlohmann::json::object();
    if (!answers.is_object()) return converted;
    for (const auto& [questionId, value] : answers.items()) {
        if (value.is_string())
            converted[questionId] = {{"answers", nlohmann::json::array({value})}};
        else if (codexIsListOfTexts(value))
            converted[questionId] = {{"answers", value}};
        else
            converted[questionId] = {{"answers", nlohmann::json::array()}};
    }
    return converted;
}

void CodexDriver::logApprovalDrop(std::string_view message, const ApprovalTicket& ticket, std::string_view reason) {
    auto& logger = ticket.logger ? *ticket.logger : host::RemoteLogger::shared();
    logger.log("error", "agent", message,
               {{"turnId", ticket.turnId}, {"approvalId", ticket.approvalId}, {"reason", reason}, {"toolCallId", ticket.toolCallId},
                {"toolName", ticket.toolName}});
}

}  // namespace tamzil::drivers
