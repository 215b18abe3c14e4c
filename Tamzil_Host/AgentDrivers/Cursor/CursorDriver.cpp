// CursorDriver: launch, handshake, the host's requests and their responses, the sorting of the agent's lines, cancel and clean-up.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorDriver.hpp"

#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/Text/Utf8Cut.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexLineCodec.hpp"
#include "Tamzil_Host/Agents/AppServer/JsonLine.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/LoginShell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace tamzil::drivers {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// One answer of the agent to one of the host's requests.
struct CursorReply {
    std::exception_ptr error;
    json result;
};
using CursorReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CursorReply)>;

json cursorInitializeParams() {
    return json{{"protocolVersion", 1},
                {"clientInfo", {{"name", "tamzil-host"}, {"title", "Tamzil Host"}, {"version", "0.1.0"}}},
                {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}}};
}

// The JSON the handshake sends and emits.
json cursorSessionParams(const std::string& cwd, const json& mcpServers) { return json{{"cwd", cwd}, {"mcpServers", mcpServers}}; }

json cursorLoadParams(const std::string& sessionId, const std::string& cwd, const json& mcpServers) {
    json params = cursorSessionParams(cwd, mcpServers);
    params["sessionId"] = sessionId;
    return params;
}

json cursorModelParams(const std::string& sessionId, const std::string& model) {
    return json{{"sessionId", sessionId}, {"modelId", model}};
}

json cursorConfigParams(const std::string& sessionId, const CursorTurnOptions::ConfigOption& option) {
    json params{{"sessionId", sessionId}, {"configId", option.configId}, {"value", option.value}};
    if (option.value.is_boolean()) params["type"] = "boolean";
    return params;
}

json cursorPromptParams(const std::string& sessionId, const json& blocks) { return json{{"sessionId", sessionId}, {"prompt", blocks}}; }

json cursorRequestMessage(std::int64_t id, const std::string& method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json cursorTypedEvent(const char* type, const char* key, const std::string& value) { return json{{"type", type}, {key, value}}; }

// The result's member as a non-empty string.
std::optional<std::string> cursorResultString(const json& result, const char* key) {
    if (!result.is_object()) return std::nullopt;
    const auto found = result.find(key);
    if (found == result.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
    return found->get<std::string>();
}

// A request the agent's input did not take: the agent has ended or reads nothing more.
class CursorInputClosed : public host::RPCError {
public:
    using RPCError::RPCError;
};

std::string cursorErrorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

json cursorPromptBlocks(const agents::AgentTurnContext& context) {
    json blocks = json::array({{{"type", "text"}, {"text", context.prompt}}});
    for (const auto& attachment : context.attachments)
        if (attachment.mediaType.starts_with("image/"))
            blocks.push_back({{"type", "image"}, {"data", attachment.base64}, {"mimeType", attachment.mediaType}});
    return blocks;
}

}  // namespace

// What the handshake task keeps of the turn's context.
struct CursorDriver::Handshake {
    CursorTurnOptions options;
    std::string cwd;
    bool isResumed = false;
    json promptBlocks;
    agents::McpServerConfiguration::References mcpReferences;
    // The start's workspace folder ("" without one).
    std::string workspace;
};

std::shared_ptr<CursorDriver> CursorDriver::make(Dependencies dependencies) {
    return std::shared_ptr<CursorDriver>(new CursorDriver(std::move(dependencies)));
}

CursorDriver::CursorDriver(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      diskSteps_(dependencies_.diskSteps ? dependencies_.diskSteps
                                         : std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{})),
      toolCalls_(CursorToolCalls::make(lock_, dependencies_.home, dependencies_.openToolCallWeight, dependencies_.logger)),
      lookUpLine_(CursorStoreLookUpLine::make(dependencies_.storeLookUpsAtOnce, storeLookUpWaitLimit, dependencies_.diskWork)) {}

asio::awaitable<agents::AgentLaunchSpec> CursorDriver::launchSpec(const agents::AgentTurnContext& context) {
    const CursorTurnOptions options(context);
    agents::logAgentStartPhase("cursor", context.turnId, "request resolved", std::nullopt,
                       "cwd=" + context.cwd + " runtimeMode=" + options.runtimeMode.value_or("-") +
                           " resumed=" + (context.req.is_resumed() ? "true" : "false"));
    bool localLogin = false;
    if (dependencies_.hasLocalLogin) {
        auto probe = dependencies_.hasLocalLogin();
        localLogin = co_await std::move(probe);
    }
    const auto decision = localLogin ? agents::AuthEnvironment::strip() : agents::AuthEnvironment::inherit();
    agents::AgentLaunchSpec spec;
    spec.executable = "/bin/zsh";
    spec.arguments = host::LoginShell::arguments("exec cursor-agent acp");
    spec.environment = agents::AgentCredentialsService::applyAuthEnvironment("cursor", dependencies_.environment(), decision);
    spec.currentDirectory = context.cwd;
    spec.usesStdin = true;
    co_return spec;
}

void CursorDriver::start(const Run& run, const agents::AgentTurnContext& context) {
    const std::string workspace = context.req.has_workspace() ? context.req.workspace().cwd() : std::string();
    auto handshake = std::make_shared<Handshake>(Handshake{CursorTurnOptions(context), context.cwd, context.req.is_resumed(),
                                                           cursorPromptBlocks(context), context.req.mcp_servers(), workspace});
    auto state = std::make_shared<CursorRunState>(handshake->options.runtimeMode, context.cwd);
    state->storeLookUpsLeft = dependencies_.storeLookUps;
    {
        std::lock_guard guard(*lock_);
        State& entry = states_[run->turnId()];
        // A turn started again under its id lets the earlier one go.
        if (entry) {
            entry->finished = true;
            entry->lookUpsStopped = true;
            lookUpLine_->leave(entry.get());
        }
        entry = state;
    }
    const auto engine = run->engine();
    if (!engine) return;
    const auto mainExecutor = engine->services().mainExecutor;
    asio::co_spawn(mainExecutor, runHandshake(weak_from_this(), run, std::move(state), std::move(handshake)), asio::detached);
}

asio::awaitable<void> CursorDriver::runHandshake(std::weak_ptr<CursorDriver> driver, std::weak_ptr<agents::AgentRun> run, State state,
                                                 std::shared_ptr<const Handshake> handshake) {
    // co_spawn runs a coroutine inline up to its first wait: the handshake's first
    // write waits until start has returned and the engine reads the agent's output.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    auto self = driver.lock();
    auto liveRun = run.lock();
    if (!self || !liveRun) co_return;
    std::exception_ptr failure;
    try {
        auto steps = handshakeSteps(self, liveRun, state, handshake);
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) self->failHandshake(liveRun, state, failure);
}

asio::awaitable<void> CursorDriver::handshakeSteps(std::shared_ptr<CursorDriver> self, Run run, State state,
                                                   std::shared_ptr<const Handshake> handshake) {
    auto initializing = self->request(run, state, "initialize", cursorInitializeParams());
    co_await std::move(initializing);
    auto configuring = mcpServersFor(self, handshake);
    json mcpServers = co_await std::move(configuring);
    auto opening = openSession(self, run, state, handshake, std::move(mcpServers));
    const std::string sessionId = co_await std::move(opening);
    {
        std::lock_guard guard(*self->lock_);
        state->sessionId = sessionId;
    }
    self->emit(run, cursorTypedEvent("__init__", "sessionId", sessionId));
    const auto& options = handshake->options;
    if (options.model && !options.model->empty()) {
        auto setting = self->requestIgnoringOutcome(run, state, "session/set_model", cursorModelParams(sessionId, *options.model));
        co_await std::move(setting);
    }
    for (const auto& option : options.configOptions) {
        auto setting = self->requestIgnoringOutcome(run, state, "session/set_config_option", cursorConfigParams(sessionId, option));
        co_await std::move(setting);
    }
    auto prompting = self->request(run, state, "session/prompt", cursorPromptParams(sessionId, handshake->promptBlocks));
    const json result = co_await std::move(prompting);
    const std::string stopReason = cursorResultString(result, "stopReason").value_or("end_turn");
    self->emit(run, cursorTypedEvent("__result__", "stopReason", stopReason));
    if (const auto engine = run->engine()) engine->finish(run, 0, "");
}

asio::awaitable<json> CursorDriver::mcpServersFor(std::shared_ptr<CursorDriver> self, std::shared_ptr<const Handshake> handshake) {
    const auto configuration = self->dependencies_.mcpServers;
    if (!configuration || handshake->mcpReferences.empty()) co_return json::array();
    std::function<json()> read = [configuration, handshake] {
        return configuration->cursorMcpServerConfigs(handshake->mcpReferences, handshake->workspace);
    };
    auto reading = host::runBlockingWork(self->dependencies_.blocking, std::move(read));
    json servers = co_await std::move(reading);
    co_return servers;
}

asio::awaitable<std::string> CursorDriver::openSession(std::shared_ptr<CursorDriver> self, Run run, State state,
                                                       std::shared_ptr<const Handshake> handshake, json mcpServers) {
    const auto& resumed = handshake->options.sessionId;
    if (resumed && !resumed->empty() && handshake->isResumed) {
        {
            std::lock_guard guard(*self->lock_);
            state->replaying = true;
        }
        bool loaded = true;
        auto loading = self->request(run, state, "session/load",
                                     cursorLoadParams(*resumed, handshake->cwd, mcpServers));
        try {
            co_await std::move(loading);
        } catch (const std::exception&) {
            loaded = false;
        }
        {
            std::lock_guard guard(*self->lock_);
            state->replaying = false;
        }
        if (loaded) co_return *resumed;
    }
    auto opening = self->request(run, state, "session/new", cursorSessionParams(handshake->cwd, mcpServers));
    const json result = co_await std::move(opening);
    auto sessionId = cursorResultString(result, "sessionId");
    if (!sessionId) throw host::RPCError("session/new returned no sessionId");
    co_return *sessionId;
}

asio::awaitable<json> CursorDriver::request(Run run, State state, std::string method, json params) {
    const auto executor = co_await asio::this_coro::executor;
    auto reply = std::make_shared<CursorReplyChannel>(executor, 1);
    std::int64_t id = 0;
    {
        std::lock_guard guard(*lock_);
        const auto found = states_.find(run->turnId());
        if (found == states_.end() || found->second != state) throw host::BrokerError::cancelled();
        id = state->nextRequestId++;
        state->pendingRequests[id] = [reply](std::exception_ptr error, json result) {
            reply->try_send(boost::system::error_code(), CursorReply{std::move(error), std::move(result)});
        };
    }
    // Its answer would never come to a request not written: it fails now instead of waiting for the turn's end.
    std::string line;
    try {
        line = JsonLine::framed(cursorRequestMessage(id, method, std::move(params)));
    } catch (const json::exception&) {
        log("error", "cursor request dropped — JSON serialization failed", {{"turnId", run->turnId()}, {"method", method}});
        forgetRequest(state, id);
        throw host::RPCError(method + " could not be written to the agent");
    }
    if (!run->writeStdin(line)) {
        forgetRequest(state, id);
        throw CursorInputClosed(method + " could not be written to the agent");
    }
    CursorReply answer = co_await reply->async_receive(asio::use_awaitable);
    if (answer.error) std::rethrow_exception(answer.error);
    co_return std::move(answer.result);
}

asio::awaitable<void> CursorDriver::requestIgnoringOutcome(Run run, State state, std::string method, json params) {
    try {
        auto asking = request(std::move(run), std::move(state), std::move(method), std::move(params));
        co_await std::move(asking);
    } catch (const std::exception&) {
        // Optional settings: the prompt goes out without them.
    }
}

void CursorDriver::failHandshake(const Run& run, const State& state, std::exception_ptr error) {
    if (!isCurrent(run, state)) return;
    std::string message = cursorErrorText(error);
    try {
        std::rethrow_exception(error);
    } catch (const CursorInputClosed&) {
        // The agent has ended or stopped reading: its own end, with its exit status and
        // standard error, ends the turn. One that lingers is ended for it.
        log("warning", message, {{"turnId", run->turnId()}});
        run->closeStdin();
        run->terminateProcess(killGrace);
        return;
    } catch (...) {
    }
    if (const std::string stderrText = run->stderrText(); !stderrText.empty())
        message += " | stderr: " + std::string(platform::Utf8Cut::toCharacters(stderrText, stderrInErrors));
    emit(run, json{{"type", "__error__"}, {"message", message}});
    if (const auto engine = run->engine()) engine->finish(run, 1, message);
}

void CursorDriver::forgetRequest(const State& state, std::int64_t id) {
    std::lock_guard guard(*lock_);
    state->pendingRequests.erase(id);
}

void CursorDriver::handleStdoutLine(std::string_view line, const Run& run) {
    // This runs on an I/O thread: a message that may wait on the disk goes to the
    // disk work pool, and every later line of the run follows it there, unparsed,
    // until the queue is empty, so the run's messages keep their order.
    State state;
    bool draining = false;
    bool overflow = false;
    {
        std::lock_guard guard(*lock_);
        const auto found = states_.find(run->turnId());
        if (found == states_.end()) return;
        state = found->second;
        draining = state->draining;
        if (draining) overflow = !queueLineLocked(*state, line);
    }
    if (overflow) return failQueueOverflow(run, state);
    if (draining) return;
    auto message = JsonLine::parseObject(line);
    if (!message) return;
    if (!mayWaitOnDisk(*message)) return handleMessage(run, state, *message);
    startDrain(run, state, line);
}

bool CursorDriver::queueLineLocked(CursorRunState& state, std::string_view line) const {
    const std::size_t weight = line.size() + queuedLineCost;
    if (state.queuedWeight + weight > dependencies_.queuedLinesWeight) return false;
    state.queuedLines.emplace_back(line);
    state.queuedWeight += weight;
    return true;
}

bool CursorDriver::putBackLocked(CursorRunState& state, std::string& line) const {
    // Lines that came while this one was out of the queue count against the bound it goes back under.
    const std::size_t weight = line.size() + queuedLineCost;
    if (state.queuedWeight + weight > dependencies_.queuedLinesWeight) return false;
    state.queuedWeight += weight;
    state.queuedLines.push_front(std::move(line));
    return true;
}

void CursorDriver::startDrain(const Run& run, const State& state, std::string_view line) {
    bool queued = false;
    {
        std::lock_guard guard(*lock_);
        // Only this run's line handling starts a drain, one line at a time: none runs now.
        queued = queueLineLocked(*state, line);
        state->draining = queued;
    }
    if (!queued) return failQueueOverflow(run, state);
    asio::post(dependencies_.diskWork, [driver = weak_from_this(), weakRun = std::weak_ptr<agents::AgentRun>(run), state] {
        drainQueued(driver, weakRun, state);
    });
}

bool CursorDriver::mayWaitOnDisk(const json& message) {
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return false;
    const std::string& name = method->get_ref<const std::string&>();
    if (message.contains("id")) return name == "fs/read_text_file" || name == "fs/write_text_file";
    if (name != "session/update") return false;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return false;
    const auto update = params->find("update");
    return update != params->end() && update->is_object() && update->value("sessionUpdate", json()) == "tool_call_update" &&
           update->value("status", json()) == "completed";
}

bool CursorDriver::isFileRead(const json& message) {
    const auto method = message.find("method");
    return message.contains("id") && method != message.end() && *method == "fs/read_text_file";
}

void CursorDriver::drainQueued(std::weak_ptr<CursorDriver> driver, std::weak_ptr<agents::AgentRun> run, State state, LentThread lent,
                               bool waitLapsed) {
    const auto self = driver.lock();
    const auto liveRun = run.lock();
    if (!self || !liveRun) return;
    for (int handled = 0; handled < drainBatch; ++handled) {
        auto line = self->nextQueuedLine(state);
        if (!line) return;
        if (!self->drainLine(liveRun, state, *line, lent, waitLapsed)) return;
    }
    // Other blocking work gets the thread between batches; the queue stays this drain's.
    asio::post(self->dependencies_.diskWork, [driver, run, state] { drainQueued(driver, run, state); });
}

bool CursorDriver::drainLine(const Run& run, const State& state, std::string& line, LentThread& lent, bool& waitLapsed) {
    const auto message = JsonLine::parseObject(line);
    if (!message) return true;
    if (isFileRead(*message)) {
        readOutOfTheQueue(line);
        if (holdForUnreadAnswers(run, state, line)) return false;
    }
    // What the drain was resumed with serves its first line only.
    LentThread thread = std::move(lent);
    const bool lapsed = std::exchange(waitLapsed, false);
    if (!toolCalls_->wantsStoreLookUp(state, *message)) {
        thread.reset();
        handleMessage(run, state, *message);
        std::lock_guard guard(*lock_);
        state->storeLookUpTries = 0;
        return true;
    }
    // A completion whose wait for a thread has lapsed goes without look-ups.
    if (!thread && !lapsed) {
        thread = lendStoreLookUpThread(run, state, line);
        if (!thread) return false;
    }
    {
        std::lock_guard guard(*lock_);
        state->holdsStoreLookUpThread = thread != nullptr;
    }
    handleMessage(run, state, *message);
    bool retry = false;
    {
        std::lock_guard guard(*lock_);
        state->holdsStoreLookUpThread = false;
        retry = std::exchange(state->storeLookUpRetryAsked, false);
        if (!retry) state->storeLookUpTries = 0;
    }
    if (!retry) return true;
    thread.reset();
    pauseBeforeRetry(run, state, line);
    return false;
}

void CursorDriver::pauseBeforeRetry(const Run& run, const State& state, std::string& line) {
    auto pause = std::make_shared<platform::Timer>(dependencies_.diskWork, "cursor store look-up retry", CursorToolCalls::storeRetryPause);
    {
        std::lock_guard guard(*lock_);
        // A turn that has ended handles nothing more: its drain ends here.
        const auto found = states_.find(run->turnId());
        if (found == states_.end() || found->second != state) return;
        if (putBackLocked(*state, line)) {
            state->storeRetryPause = pause;
            // On the disk work pool, at the pause's end or once it is cut short.
            pause->async_wait([driver = weak_from_this(), weakRun = std::weak_ptr<agents::AgentRun>(run), state,
                               pause](const boost::system::error_code&) {
                if (const auto self = driver.lock()) {
                    std::lock_guard guard(*self->lock_);
                    if (state->storeRetryPause == pause) state->storeRetryPause.reset();
                }
                drainQueued(driver, weakRun, state);
            });
            return;
        }
    }
    failQueueOverflow(run, state);
}

void CursorDriver::endRetryPauseLocked(CursorRunState& state) {
    if (state.storeRetryPause) state.storeRetryPause->cancel();
}

CursorDriver::LentThread CursorDriver::lendStoreLookUpThread(const Run& run, const State& state, std::string& line) {
    {
        std::lock_guard guard(*lock_);
        // The drain it resumes reads the queue under this lock: the line is back in it first.
        auto resume = [driver = weak_from_this(), weakRun = std::weak_ptr<agents::AgentRun>(run), state,
                       diskWork = dependencies_.diskWork](LentThread thread) {
            const bool lapsed = !thread;
            asio::post(diskWork, [driver, weakRun, state, thread = std::move(thread), lapsed] {
                drainQueued(driver, weakRun, state, thread, lapsed);
            });
        };
        if (auto thread = lookUpLine_->lendOrWait(state.get(), std::move(resume))) return thread;
        if (putBackLocked(*state, line)) return nullptr;
        lookUpLine_->leave(state.get());
    }
    failQueueOverflow(run, state);
    return nullptr;
}

void CursorDriver::leaveStoreLookUpLine(const Run& run, const State& state) {
    {
        // Under the lock, as a turn's line goes back into its queue while it waits.
        std::lock_guard guard(*lock_);
        endRetryPauseLocked(*state);
        if (!lookUpLine_->leave(state.get())) return;
    }
    asio::post(dependencies_.diskWork, [driver = weak_from_this(), weakRun = std::weak_ptr<agents::AgentRun>(run), state] {
        drainQueued(driver, weakRun, state);
    });
}

std::optional<std::string> CursorDriver::nextQueuedLine(const State& state) {
    std::function<void()> drained;
    {
        std::lock_guard guard(*lock_);
        if (!state->queuedLines.empty()) {
            std::string line = std::move(state->queuedLines.front());
            state->queuedLines.pop_front();
            state->queuedWeight -= line.size() + queuedLineCost;
            return line;
        }
        state->draining = false;
        drained = std::move(state->afterDrain);
        state->afterDrain = nullptr;
    }
    if (drained) drained();
    return std::nullopt;
}

// An agent that asks again and again without reading its answers would have
// them pile up on its standard input: the drain waits for it instead.
bool CursorDriver::holdForUnreadAnswers(const Run& run, const State& state, std::string& line) {
    {
        std::lock_guard guard(*lock_);
        // A turn that has ended answers nothing more: its drain ends here.
        const auto found = states_.find(run->turnId());
        if (found == states_.end() || found->second != state) return true;
        const bool held = run->holdUntilStdinRead([driver = weak_from_this(), weakRun = std::weak_ptr<agents::AgentRun>(run), state,
                                                   diskWork = dependencies_.diskWork] {
            asio::post(diskWork, [driver, weakRun, state] { drainQueued(driver, weakRun, state); });
        });
        if (!held) return false;
        if (putBackLocked(*state, line)) return true;
    }
    failQueueOverflow(run, state);
    return true;
}

void CursorDriver::failQueueOverflow(const Run& run, const State& state) {
    if (!isCurrent(run, state)) return;
    const std::string message = "cursor agent output exceeds what the host holds while it waits on the disk";
    log("error", message, {{"turnId", run->turnId()}, {"limit", dependencies_.queuedLinesWeight}});
    emit(run, json{{"type", "__error__"}, {"message", message}});
    if (const auto engine = run->engine()) engine->finish(run, 1, message);
}

void CursorDriver::handleMessage(const Run& run, const State& state, const json& message) {
    const bool hasId = message.contains("id");
    if (hasId && (message.contains("result") || message.contains("error"))) return resolveResponse(state, message);
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    const auto paramsMember = message.find("params");
    const json params = paramsMember != message.end() && paramsMember->is_object() ? *paramsMember : json::object();
    const std::string& name = method->get_ref<const std::string&>();
    if (!hasId) return handleNotification(run, state, name, params);
    const json& id = message["id"];
    if (name == "session/request_permission") return handlePermissionRequest(run, state, id, params);
    if (name == "fs/read_text_file") return handleReadTextFile(run, state, id, params);
    if (name == "fs/write_text_file") return handleWriteTextFile(run, state, id, params);
    if (name == "cursor/ask_question") return handleAskQuestion(run, state, id, params);
    sendMessage(run, json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "method not implemented: " + name}}}});
}

void CursorDriver::resolveResponse(const State& state, const json& message) {
    const auto id = CodexLineCodec::integerValue(message["id"]);
    if (!id) return;
    CursorRunState::Completion completion;
    {
        std::lock_guard guard(*lock_);
        const auto found = state->pendingRequests.find(*id);
        if (found == state->pendingRequests.end()) return;
        completion = std::move(found->second);
        state->pendingRequests.erase(found);
    }
    if (const auto error = message.find("error"); error != message.end())
        return completion(std::make_exception_ptr(host::RPCError(jsonRpcErrorText(*error))), nullptr);
    const auto result = message.find("result");
    completion(nullptr, result != message.end() ? *result : json(nullptr));
}

std::string CursorDriver::jsonRpcErrorText(const json& error) {
    std::string text = CodexLineCodec::errorText(error);
    if (!error.is_object()) return text;
    const auto data = error.find("data");
    if (data != error.end() && (data->is_object() || data->is_array())) text += " - " + data->dump();
    return text;
}

std::optional<std::string> CursorDriver::cancelPayload(const Run& run) {
    std::optional<std::string> sessionId;
    State cancelled;
    {
        std::lock_guard guard(*lock_);
        const auto found = states_.find(run->turnId());
        if (found != states_.end()) {
            cancelled = found->second;
            cancelled->cancelled = true;
            cancelled->lookUpsStopped = true;
            sessionId = cancelled->sessionId;
        }
    }
    // A cancelled turn's completions go without look-ups: one waiting for a thread goes on at once.
    if (cancelled) leaveStoreLookUpLine(run, cancelled);
    if (!sessionId || sessionId->empty()) return std::nullopt;
    return CodexLineCodec::notification("session/cancel", json{{"sessionId", *sessionId}});
}

void CursorDriver::runDidFinish(const Run& run) {
    std::vector<CursorRunState::Completion> requests;
    {
        std::lock_guard guard(*lock_);
        const auto found = states_.find(run->turnId());
        if (found != states_.end()) {
            const State state = found->second;
            states_.erase(found);
            for (auto& [id, completion] : state->pendingRequests) requests.push_back(std::move(completion));
            state->pendingRequests.clear();
            state->pendingApprovals.clear();
            state->pendingUserInputs.clear();
            state->finished = true;
            state->lookUpsStopped = true;
            state->toolCalls.clear();
            lookUpLine_->leave(state.get());
            endRetryPauseLocked(*state);
            state->recentFileToolPath.reset();
            state->queuedLines.clear();
            state->queuedWeight = 0;
            // The turn has its end: a verdict waiting for the drain has nothing left to judge.
            state->afterDrain = nullptr;
        }
    }
    for (const auto& completion : requests) completion(std::make_exception_ptr(host::BrokerError::cancelled()), nullptr);
    run->closeStdin();
    run->terminateProcess(killGrace);
}

void CursorDriver::afterOutputHandled(const Run& run, std::function<void()> then) {
    std::function<void()> judge = std::move(then);
    if (const auto engine = run->engine())
        judge = [executor = engine->services().mainExecutor, judged = std::move(judge)] { asio::post(executor, judged); };
    State draining;
    {
        std::lock_guard guard(*lock_);
        const auto found = states_.find(run->turnId());
        if (found != states_.end()) found->second->agentEnded = true;
        if (found != states_.end() && found->second->draining) {
            found->second->afterDrain = std::move(judge);
            draining = found->second;
        }
    }
    if (!draining) return judge();
    // An ended agent's lines need no look-up: a drain waiting for a look-up thread goes on at once.
    leaveStoreLookUpLine(run, draining);
}

std::size_t CursorDriver::openToolCalls(const std::string& turnId) const {
    std::lock_guard guard(*lock_);
    const auto found = states_.find(turnId);
    return found == states_.end() ? 0 : found->second->toolCalls.count();
}

std::size_t CursorDriver::openToolCallWeight(const std::string& turnId) const {
    std::lock_guard guard(*lock_);
    const auto found = states_.find(turnId);
    return found == states_.end() ? 0 : found->second->toolCalls.weight();
}

std::size_t CursorDriver::storeLookUpThreadsLent() const { return lookUpLine_->lent(); }

std::size_t CursorDriver::turnsWaitingForAStoreLookUp() const { return lookUpLine_->waiting(); }

std::size_t CursorDriver::queuedLineWeight(const std::string& turnId) const {
    std::lock_guard guard(*lock_);
    const auto found = states_.find(turnId);
    return found == states_.end() ? 0 : found->second->queuedWeight;
}

bool CursorDriver::isCurrent(const Run& run, const State& state) const {
    std::lock_guard guard(*lock_);
    const auto found = states_.find(run->turnId());
    return found != states_.end() && found->second == state;
}

std::optional<std::string> CursorDriver::sessionIdOf(const State& state) const {
    std::lock_guard guard(*lock_);
    return state->sessionId;
}

void CursorDriver::emit(const Run& run, const json& event) const { emitCursorEvent(run, event); }

void CursorDriver::log(std::string_view level, std::string_view message, const nlohmann::ordered_json& metadata) const {
    (dependencies_.logger ? *dependencies_.logger : host::RemoteLogger::shared()).log(level, "agent", message, metadata);
}

}  // namespace tamzil::drivers
