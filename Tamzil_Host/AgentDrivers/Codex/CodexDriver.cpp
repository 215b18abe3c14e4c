// CodexDriver: the launch, the handshake, the app-server's lines, steering, cancelling and the turn's end.
#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include "Platform/Keychain/HostKeychain.hpp"
#include "Tamzil_Host/AgentDrivers/Codex/CodexMessages.hpp"
#include "Tamzil_Host/AgentDrivers/Codex/CodexTurnOptions.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexAppServerClient.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexLineCodec.hpp"
#include "Tamzil_Host/Agents/AppServer/JsonLine.hpp"
#include "Tamzil_Host/Agents/AppServer/StderrLines.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentContextProbes.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/LoginShell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::drivers {

namespace asio = boost::asio;
using agents::AgentRun;

namespace {

constexpr const char* codexKindName = "codex";
constexpr const char* codexProvider = "codex";

using CodexReply = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, nlohmann::json)>;

std::string codexAuthMode(const agents::AuthEnvironment& decision) {
    switch (decision.kind) {
        case agents::AuthEnvironment::Kind::strip: return "login";
        case agents::AuthEnvironment::Kind::set: return "api-key";
        case agents::AuthEnvironment::Kind::inherit: break;
    }
    return "none";
}

std::optional<std::string> codexTurnIdOf(const nlohmann::json& result) {
    if (!result.is_object()) return std::nullopt;
    const auto turn = result.find("turn");
    if (turn == result.end() || !turn->is_object()) return std::nullopt;
    const auto id = turn->find("id");
    if (id == turn->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

}  // namespace

std::shared_ptr<CodexDriver> CodexDriver::make(Dependencies dependencies) {
    return std::shared_ptr<CodexDriver>(new CodexDriver(std::move(dependencies)));
}

// The launch.

asio::awaitable<agents::AgentLaunchSpec> CodexDriver::launchSpec(const agents::AgentTurnContext& context) {
    const auto options = CodexTurnOptions::of(context);
    const std::string turnId = context.turnId;
    agents::AgentLaunchSpec spec;
    spec.executable = CodexAppServer::Client::shell;
    spec.arguments = host::LoginShell::arguments(CodexAppServer::Client::command);
    spec.currentDirectory = context.cwd;
    spec.usesStdin = true;
    const std::string requestDetail = "cwd=" + context.cwd + " runtimeMode=" + options.runtimeMode.value_or("-") +
                                      " resumed=" + (context.req.is_resumed() ? "true" : "false");
    agents::logAgentStartPhase(codexKindName, turnId, "request resolved", std::nullopt, requestDetail);
    const std::string workspace = context.req.has_workspace() ? context.req.workspace().cwd() : std::string();
    LaunchEnvironment prepared;
    if (dependencies_.blocking) {
        auto onPool = host::awaitPoolWork(dependencies_.blocking, launchEnvironmentOnPool(options.apiKey, context.req.mcp_servers(), workspace));
        prepared = co_await std::move(onPool);
    } else {
        prepared = launchEnvironment(options.apiKey, context.req.mcp_servers(), workspace);
    }
    agents::logAgentStartPhase(codexKindName, turnId, "auth resolved", std::nullopt, "authMode=" + prepared.authMode);
    spec.environment = std::move(prepared.environment);
    // Let go with the `AgentLaunchSpec` when the start never comes.
    spec.preparedForStart = mcpServersByTurn_.keep(turnId, std::move(prepared.mcpServers));
    co_return spec;
}

asio::awaitable<CodexDriver::LaunchEnvironment> CodexDriver::launchEnvironmentOnPool(std::optional<std::string> apiKey,
                                                                                     McpReferences references,
                                                                                     std::string workspace) const {
    co_return launchEnvironment(apiKey, references, workspace);
}

CodexDriver::LaunchEnvironment CodexDriver::launchEnvironment(const std::optional<std::string>& apiKey, const McpReferences& references,
                                                              const std::string& workspace) const {
    agents::AuthEnvironment decision = agents::AuthEnvironment::inherit();
    if (dependencies_.credentials) {
        std::optional<std::string_view> key;
        if (apiKey) key = *apiKey;
        decision = dependencies_.credentials->authEnvironment(codexProvider, key);
    }
    LaunchEnvironment prepared;
    prepared.environment = agents::AgentCredentialsService::applyAuthEnvironment(codexProvider, dependencies_.childEnvironment(), decision);
    prepared.authMode = codexAuthMode(decision);
    if (dependencies_.keychain) {
        const auto token = dependencies_.keychain->read(platform::HostKeychain::deviceTokenAccount);
        if (token.text && !token.text->empty())
            prepared.environment[agents::McpServerConfiguration::tokenVariable] = *token.text;
    }
    if (dependencies_.mcpServers) prepared.mcpServers = dependencies_.mcpServers->codexMcpServerConfig(references, workspace);
    return prepared;
}

std::optional<nlohmann::json> CodexDriver::takeMcpServers(const std::string& turnId) {
    return mcpServersByTurn_.take(turnId).value_or(std::nullopt);
}

// The start and the handshake.

void CodexDriver::start(const std::shared_ptr<AgentRun>& run, const agents::AgentTurnContext& context) {
    const auto options = CodexTurnOptions::of(context);
    CodexTurnParameters::Turn turn;
    turn.runtimeMode = options.runtimeMode;
    turn.modelOptions = options.modelOptions;
    turn.model = options.model;
    // Built by the launch on the blocking pool: reading the keychain may wait on the Secret Service.
    turn.mcpServers = takeMcpServers(context.turnId);
    auto state = std::make_shared<CodexRunState>(run.get(), std::move(turn));
    {
        std::lock_guard guard(lock_);
        states_[run->turnId()] = state;
    }
    const auto engine = run->engine();
    if (!engine) return;
    HandshakeInputs inputs;
    inputs.prompt = context.prompt;
    inputs.attachments = context.attachments;
    inputs.cwd = context.cwd.empty() ? host::homeDirectoryPath() : context.cwd;
    if (context.req.is_resumed() && options.sessionId) inputs.resumeSessionId = options.sessionId;
    asio::co_spawn(engine->services().mainExecutor, handshake(weak_from_this(), run, std::move(state), std::move(inputs)),
                   asio::detached);
}

asio::awaitable<void> CodexDriver::handshake(std::weak_ptr<CodexDriver> weakDriver, std::weak_ptr<AgentRun> weakRun,
                                             std::shared_ptr<CodexRunState> state, HandshakeInputs inputs) {
    // An error without a text fails the turn all the same.
    std::optional<std::string> failure;
    try {
        auto opening = openTurn(weakDriver, weakRun, state, std::move(inputs));
        co_await std::move(opening);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure) co_return;
    if (failure->empty()) failure = textlessFailure;
    const auto driver = weakDriver.lock();
    const auto run = weakRun.lock();
    if (driver && run) driver->failHandshake(run, state, std::move(*failure));
}

asio::awaitable<void> CodexDriver::openTurn(std::weak_ptr<CodexDriver> weakDriver, std::weak_ptr<AgentRun> weakRun,
                                            std::shared_ptr<CodexRunState> state, HandshakeInputs inputs) {
    if (weakDriver.expired() || weakRun.expired()) co_return;
    auto initializing = request(weakDriver, weakRun, state, "initialize", CodexAppServer::Client::initializeParams());
    co_await std::move(initializing);
    {
        const auto driver = weakDriver.lock();
        const auto run = weakRun.lock();
        if (!driver || !run) co_return;
        driver->sendNotification(*run, "initialized", nlohmann::json::object());
    }
    const nlohmann::json threadParams = CodexTurnParameters::threadParams(state->turn, inputs.cwd);
    nlohmann::json result;
    bool opened = false;
    if (inputs.resumeSessionId) {
        nlohmann::json resumeParams = threadParams;
        resumeParams["threadId"] = *inputs.resumeSessionId;
        try {
            auto resuming = request(weakDriver, weakRun, state, "thread/resume", std::move(resumeParams));
            result = co_await std::move(resuming);
            opened = true;
        } catch (const std::exception&) {
            // A thread that cannot be resumed is replaced by a new one.
        }
    }
    if (!opened) {
        auto starting = request(weakDriver, weakRun, state, "thread/start", threadParams);
        result = co_await std::move(starting);
    }
    const auto threadId = CodexTurnParameters::threadIdFromResult(result);
    if (!threadId) throw host::RPCError("thread/start returned no thread id");
    {
        const auto driver = weakDriver.lock();
        const auto run = weakRun.lock();
        if (!driver || !run) co_return;
        {
            std::lock_guard guard(driver->lock_);
            state->threadId = *threadId;
        }
        emitEvent(*run, {{"type", "__init__"}, {"sessionId", *threadId}});
    }
    nlohmann::json input = CodexTurnParameters::input(inputs.prompt, inputs.attachments);
    auto turnStarting = request(weakDriver, weakRun, state, "turn/start", CodexTurnParameters::turnParams(state->turn, *threadId, std::move(input)));
    const nlohmann::json turnResult = co_await std::move(turnStarting);
    const auto turnId = codexTurnIdOf(turnResult);
    const auto driver = weakDriver.lock();
    if (!turnId || !driver) co_return;
    std::lock_guard guard(driver->lock_);
    state->currentTurnId = *turnId;
}

asio::awaitable<nlohmann::json> CodexDriver::request(std::weak_ptr<CodexDriver> weakDriver, std::weak_ptr<AgentRun> weakRun,
                                                     std::shared_ptr<CodexRunState> state, std::string method, nlohmann::json params) {
    const auto executor = co_await asio::this_coro::executor;
    auto reply = std::make_shared<CodexReply>(executor, 1);
    bool registered = false;
    {
        const auto driver = weakDriver.lock();
        const auto run = weakRun.lock();
        CodexRunState::Completion completion = [reply](std::exception_ptr error, nlohmann::json result) {
            reply->try_send(boost::system::error_code(), std::move(error), std::move(result));
        };
        registered = driver && run && driver->registerPendingRequest(std::move(completion), *run, state, method, std::move(params));
    }
    if (!registered) throw host::BrokerError::cancelled();
    auto [error, result] = co_await reply->async_receive(asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(result);
}

bool CodexDriver::registerPendingRequest(CodexRunState::Completion completion, AgentRun& run, const std::shared_ptr<CodexRunState>& state,
                                         const std::string& method, nlohmann::json params) {
    std::int64_t id = 0;
    {
        std::lock_guard guard(lock_);
        const auto found = states_.find(run.turnId());
        if (found == states_.end() || found->second != state) return false;
        id = state->nextRequestId++;
        state->pendingRequests.emplace(id, std::move(completion));
    }
    // A request whose write failed waits for the turn's end.
    writeMessage(run, {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return true;
}

void CodexDriver::failHandshake(const std::shared_ptr<AgentRun>& run, const std::shared_ptr<CodexRunState>& state, std::string message) {
    // A turn that already ended leaves no trace of the requests its end failed.
    if (!isCurrent(*run, state)) return;
    const std::string stderrText = run->stderrText();
    if (!stderrText.empty())
        message += " | stderr: " + StderrLines::firstCharacters(stderrText, CodexAppServer::Client::stderrInMessage);
    emitEvent(*run, {{"type", "__error__"}, {"message", message}});
    if (const auto engine = run->engine()) engine->finish(run, 1, message);
}

std::shared_ptr<CodexRunState> CodexDriver::stateOf(const AgentRun& run) const {
    std::lock_guard guard(lock_);
    const auto found = states_.find(run.turnId());
    if (found == states_.end() || found->second->run != &run) return nullptr;
    return found->second;
}

bool CodexDriver::isCurrent(const AgentRun& run, const std::shared_ptr<CodexRunState>& state) const {
    std::lock_guard guard(lock_);
    const auto found = states_.find(run.turnId());
    return found != states_.end() && found->second == state;
}

// The app-server's lines.

void CodexDriver::handleStdoutLine(std::string_view line, const std::shared_ptr<AgentRun>& run) {
    const auto state = stateOf(*run);
    if (!state) return;
    auto head = CodexMessages::scan(line);
    if (head.kind == CodexMessages::Kind::notification) return handleNotification(run, line, head.method);
    if (head.kind == CodexMessages::Kind::other) return;
    if (head.kind == CodexMessages::Kind::tooDeepResponse) {
        if (auto completion = takePendingRequest(*state, head.responseId))
            completion(std::make_exception_ptr(host::RPCError(tooDeepResponseError)), nullptr);
        return;
    }
    if (head.kind == CodexMessages::Kind::tooDeepNotification) return endOnTooDeepNotification(run, head);
    const auto message = JsonLine::parseObject(line);
    if (!message) return;
    if (head.kind == CodexMessages::Kind::response) return handleResponse(*state, *message);
    handleServerRequest(run, state, *message);
}

void CodexDriver::handleResponse(CodexRunState& state, const nlohmann::json& message) {
    const auto id = CodexMessages::responseId(message.at("id"));
    if (!id) return;
    auto completion = takePendingRequest(state, *id);
    if (!completion) return;
    if (const auto error = message.find("error"); error != message.end())
        return completion(std::make_exception_ptr(host::RPCError(CodexMessages::rpcErrorText(*error))), nullptr);
    const auto result = message.find("result");
    completion(nullptr, result != message.end() ? *result : nlohmann::json());
}

CodexRunState::Completion CodexDriver::takePendingRequest(CodexRunState& state, std::int64_t id) {
    std::lock_guard guard(lock_);
    const auto found = state.pendingRequests.find(id);
    if (found == state.pendingRequests.end()) return {};
    auto completion = std::move(found->second);
    state.pendingRequests.erase(found);
    return completion;
}

void CodexDriver::handleNotification(const std::shared_ptr<AgentRun>& run, std::string_view line, const std::string& method) {
    // Most notifications are forwarded as they came: the value is built only when something reads it.
    std::optional<nlohmann::json> built;
    const auto message = [&]() -> const nlohmann::json& {
        if (!built) built = JsonLine::parseObject(line).value_or(nlohmann::json::object());
        return *built;
    };
    // The probe reads only the token-count notifications.
    if (method.ends_with("token_count")) agents::logCodexContextProbe(logger(), method, message(), run->turnId());
    if (method.rfind(CodexMessages::internalEventPrefix, 0) == 0) return;
    const auto engine = run->engine();
    if (!engine) return;
    if (!CodexMessages::mayHoldInlineImage(line))
        run->emitEvent(std::string(line));
    else if (auto elided = CodexMessages::elideInlineImagesInLine(line))
        run->emitEvent(std::move(*elided));
    else
        emitEvent(*run, CodexMessages::elideInlineImages(message()));
    if (!CodexMessages::mayEndTurn(method) || CodexMessages::isRetryingError(method, message())) return;
    if (const auto outcome = CodexMessages::turnOutcome(method, message())) engine->finish(run, outcome->exitCode, outcome->error);
}

// A turn's end that cannot be read still ends it, with an error in place of its outcome.
void CodexDriver::endOnTooDeepNotification(const std::shared_ptr<AgentRun>& run, const CodexMessages::LineHead& head) {
    if (!CodexMessages::mayEndTurn(head.method) || head.retrying) return;
    const auto engine = run->engine();
    if (!engine) return;
    const std::string message = std::string(tooDeepTurnEndError) + ": " + head.method;
    emitEvent(*run, {{"type", "__error__"}, {"message", message}});
    engine->finish(run, 1, message);
}

// Writing, steering, cancelling and the end.

bool CodexDriver::writeMessage(AgentRun& run, const nlohmann::json& message) {
    if (!stateOf(run)) {
        logger().log("warning", "agent", "codex stdin write dropped — run state missing",
                     {{"turnId", run.turnId()}, {"reason", "provider state missing"}});
        return false;
    }
    return run.writeJSONLine(message);
}

void CodexDriver::sendNotification(AgentRun& run, const std::string& method, nlohmann::json params) {
    writeMessage(run, {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

std::optional<std::string> CodexDriver::steerPayload(const std::string& text, const std::shared_ptr<AgentRun>& run) {
    if (text.empty()) return std::nullopt;
    std::int64_t id = 0;
    std::string threadId, turnId;
    {
        std::lock_guard guard(lock_);
        const auto found = states_.find(run->turnId());
        if (found == states_.end() || found->second->run != run.get()) return std::nullopt;
        auto& state = *found->second;
        if (!state.threadId || !state.currentTurnId) return std::nullopt;
        id = state.nextRequestId++;
        // The answer, an error too, is consumed and ignored.
        state.pendingRequests.emplace(id, [](std::exception_ptr, nlohmann::json) {});
        threadId = *state.threadId;
        turnId = *state.currentTurnId;
    }
    const nlohmann::json params = {
        {"threadId", threadId}, {"input", {{{"type", "text"}, {"text", text}}}}, {"expectedTurnId", turnId}};
    try {
        return CodexLineCodec::request(id, "turn/steer", params);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> CodexDriver::cancelPayload(const std::shared_ptr<AgentRun>&) {
    return CodexLineCodec::notification("turn/stop", nlohmann::json::object());
}

void CodexDriver::runDidFinish(const std::shared_ptr<AgentRun>& run) {
    std::vector<CodexRunState::Completion> completions;
    {
        std::lock_guard guard(lock_);
        const auto found = states_.find(run->turnId());
        if (found != states_.end() && found->second->run == run.get()) {
            auto& state = *found->second;
            for (auto& [id, completion] : state.pendingRequests) completions.push_back(std::move(completion));
            state.pendingRequests.clear();
            state.pendingApprovals.clear();
            state.pendingUserInputs.clear();
            states_.erase(found);
        }
    }
    mcpServersByTurn_.forget(run->turnId());
    for (auto& completion : completions) completion(std::make_exception_ptr(host::BrokerError::cancelled()), nullptr);
    run->closeStdin();
    // The app-server does not end by itself at the end of a turn.
    run->terminateProcess(killGrace);
}

void CodexDriver::emitEvent(AgentRun& run, const nlohmann::json& event) {
    if (!run.engine()) return;
    std::string payload;
    try {
        payload = event.dump();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    run.emitEvent(std::move(payload));
}

host::RemoteLogger& CodexDriver::logger() const {
    return dependencies_.logger ? *dependencies_.logger : host::RemoteLogger::shared();
}

}  // namespace tamzil::drivers
