// The agent run engine: turn start, process spawn and watch, the settling paths, cancel, steer and request tracking.
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/StandardOutputLine.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentStdinWriter.hpp"
#include "Tamzil_Host/Agents/Runs/RegistrationTask.hpp"
#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Processes/StreamedChild.hpp"
#include "Tamzil_Host/Terminals/WorkspaceRelativeCwd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

namespace tamzil::agents {

namespace asio = boost::asio;
using host::BrokerError;
using bus::BusErrorCode;

namespace {

using AttachmentResult = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<FetchedAttachment>)>;

std::exception_ptr brokerFailure(const std::string& message, BusErrorCode code) {
    return std::make_exception_ptr(BrokerError::application(message, code));
}

std::string exitMessage(AgentKind kind, int status, const std::string& tail) {
    std::string message = agentKindName(kind) + " agent exited " + std::to_string(status);
    if (!tail.empty()) message += ": " + tail;
    return message;
}

std::string workspaceCwdOf(const v1::agent::AgentTurnStart& start) {
    if (!start.has_workspace()) return {};
    return start.workspace().cwd();
}

v1::Workspace workspaceOf(const v1::agent::AgentTurnStart& start) {
    if (!start.has_workspace()) return {};
    return start.workspace();
}

void deliverAttachments(const std::shared_ptr<AttachmentResult>& result, std::exception_ptr, std::vector<FetchedAttachment> fetched) {
    result->try_send(boost::system::error_code(), std::move(fetched));
}

}  // namespace

std::shared_ptr<AgentRunEngine> AgentRunEngine::make(AgentRunServices services) {
    return std::shared_ptr<AgentRunEngine>(new AgentRunEngine(std::move(services)));
}

namespace {

AgentRunServices withDiskWork(AgentRunServices services) {
    if (!services.diskWork) services.diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    return services;
}

}  // namespace

AgentRunEngine::AgentRunEngine(AgentRunServices services) : services_(withDiskWork(std::move(services))) {}

asio::awaitable<void> AgentRunEngine::start(std::string turnId, v1::agent::AgentTurnStart start, std::shared_ptr<AgentEventSink> sink,
                                            std::shared_ptr<AgentDriver> driver) {
    std::string prompt(platform::UnicodeText::trimWhitespaceAndNewlines(start.prompt()));
    nlohmann::json options = TurnOptions::parse(start.provider_options_json());
    nlohmann::json descriptions = TurnOptions::attachmentDescriptions(options);
    if (prompt.empty() && descriptions.empty())
        throw BrokerError::application("a prompt or an attachment is required", BusErrorCode::invalidArgument);
    const std::string workspaceCwd = workspaceCwdOf(start);
    // Kept alive here: the check's answer may come after the engine is gone.
    const std::shared_ptr<host::DiskWorkRunner> runner = services_.diskWork;
    auto checking = host::resolveRelativeCwd(*runner, workspaceCwd, start.cwd());
    const std::string directory = (co_await std::move(checking)).string();
    if (auto preamble = TurnOptions::targetedFilesPreamble(TurnOptions::member(options, "targetedFiles")))
        prompt = *preamble + "\n\n" + prompt;

    const auto pending = std::make_shared<PendingStart>(services_.mainExecutor, driver->kind());
    claimStart(turnId, pending);
    StartRequest request;
    request.turnId = turnId;
    request.start = std::move(start);
    request.prompt = std::move(prompt);
    request.directory = directory;
    request.options = std::move(options);
    request.descriptions = std::move(descriptions);
    request.sink = sink;
    request.driver = driver;
    // Prepared in a task of its own: a cancel need not wait for a slow preparation (an install, a lease).
    asio::co_spawn(services_.mainExecutor, prepare(shared_from_this(), pending, std::move(request)), asio::detached);
    std::exception_ptr failure;
    try {
        auto receiving = pending->outcome.async_receive(asio::use_awaitable);
        std::shared_ptr<PreparedStart> prepared = co_await std::move(receiving);
        if (prepared && prepared->failure) std::rethrow_exception(prepared->failure);
        if (!prepared || isCancelled(pending)) {
            if (prepared) releaseLease(prepared->context.watchLease);
            sink->done(turnId, 130, "", "");
            throw BrokerError::application("cancelled", BusErrorCode::cancelled);
        }
        auto spawning = spawn(prepared->context, std::move(driver), std::move(prepared->spec));
        co_await std::move(spawning);
    } catch (...) {
        failure = std::current_exception();
    }
    dropStartClaim(turnId, pending);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> AgentRunEngine::prepare(std::shared_ptr<AgentRunEngine> self, std::shared_ptr<PendingStart> pending,
                                              StartRequest request) {
    auto prepared = std::make_shared<PreparedStart>();
    std::string lease;
    try {
        auto fetched = std::make_shared<AttachmentResult>(self->services_.mainExecutor, 1);
        asio::co_spawn(self->services_.mainExecutor, fetchAttachments(self, request.descriptions, request.turnId),
                       [fetched](std::exception_ptr error, std::vector<FetchedAttachment> list) {
                           deliverAttachments(fetched, error, std::move(list));
                       });
        const auto startTime = AgentStartClock::now();
        lease = co_await self->acquireLease(request.start, request.turnId, request.directory);
        const std::string leaseDetail = lease.empty() ? "token=skipped" : "token=acquired";
        logAgentStartPhase(agentKindName(request.driver->kind()), request.turnId, "watch ready", startTime, leaseDetail);
        std::vector<FetchedAttachment> attachments = co_await fetched->async_receive(asio::use_awaitable);

        AgentTurnContext& context = prepared->context;
        context.turnId = request.turnId;
        context.req = std::move(request.start);
        context.prompt = std::move(request.prompt);
        context.cwd = request.directory;
        context.options = std::move(request.options);
        context.attachments = std::move(attachments);
        context.watchLease = lease;
        context.sink = std::move(request.sink);
        auto asked = request.driver->launchSpec(context);
        prepared->spec = co_await std::move(asked);
    } catch (...) {
        prepared->failure = std::current_exception();
    }
    bool cancelled = false;
    {
        std::lock_guard guard(self->lock_);
        cancelled = pending->cancelled;
        // Handed over under the lock: a cancel after it finds the start holding its lease.
        if (!cancelled) pending->outcome.try_send(boost::system::error_code(), prepared);
    }
    // A start cancelled meanwhile has already ended: what was prepared for it is let go.
    if (cancelled || prepared->failure) self->releaseLease(lease);
}

void AgentRunEngine::claimStart(const std::string& turnId, const std::shared_ptr<PendingStart>& pending) {
    std::lock_guard guard(lock_);
    if (running_.count(turnId) != 0 || starting_.count(turnId) != 0)
        throw BrokerError::application("turn_id already active", BusErrorCode::conflict);
    starting_[turnId] = pending;
}

void AgentRunEngine::dropStartClaim(const std::string& turnId, const std::shared_ptr<PendingStart>& pending) {
    std::lock_guard guard(lock_);
    const auto found = starting_.find(turnId);
    if (found != starting_.end() && found->second == pending) starting_.erase(found);
}

bool AgentRunEngine::isCancelled(const std::shared_ptr<PendingStart>& pending) const {
    std::lock_guard guard(lock_);
    return pending->cancelled;
}

void AgentRunEngine::cancelPendingStarts(const std::optional<std::string>& turnId, std::optional<AgentKind> kind) {
    std::lock_guard guard(lock_);
    for (const auto& [id, pending] : starting_) {
        if (pending->cancelled || (turnId && id != *turnId) || (kind && pending->kind != *kind)) continue;
        pending->cancelled = true;
        pending->outcome.try_send(boost::system::error_code(), nullptr);
    }
}

asio::awaitable<std::vector<FetchedAttachment>> AgentRunEngine::fetchAttachments(std::shared_ptr<AgentRunEngine> self,
                                                                                 nlohmann::json descriptions, std::string turnId) {
    std::vector<FetchedAttachment> fetched;
    if (!self->services_.fetchAttachments || descriptions.empty()) co_return fetched;
    try {
        auto fetching = self->services_.fetchAttachments(std::move(descriptions), turnId);
        fetched = co_await std::move(fetching);
    } catch (const std::exception& error) {
        self->log("error", "agent", "attachment fetch error: " + std::string(error.what()), {{"turnId", turnId}});
    }
    co_return fetched;
}

asio::awaitable<std::string> AgentRunEngine::acquireLease(const v1::agent::AgentTurnStart& start, const std::string& turnId,
                                                          const std::string& directory) {
    if (!services_.acquireWatchLease) co_return std::string();
    std::string failure;
    std::string token;
    try {
        auto acquiring = services_.acquireWatchLease(workspaceOf(start), directory);
        token = co_await std::move(acquiring);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty() || token.empty()) {
        if (!failure.empty())
            log("warning", "agent-watch", "lease acquire failed; running without mirror baseline",
                {{"turnId", turnId}, {"cwd", directory}, {"error", failure}});
        co_return std::string();
    }
    co_return token;
}

asio::awaitable<void> AgentRunEngine::spawn(const AgentTurnContext& context, std::shared_ptr<AgentDriver> driver, AgentLaunchSpec spec) {
    bool alreadyActive = false;
    {
        std::lock_guard guard(lock_);
        alreadyActive = running_.count(context.turnId) != 0;
    }
    if (alreadyActive) {
        releaseLease(context.watchLease);
        throw BrokerError::application("turn_id already active", BusErrorCode::conflict);
    }
    auto startResult = std::make_shared<AgentRun::StartResult>(services_.mainExecutor, 1);
    auto launching = launchRun(context, driver, spec, startResult);
    std::shared_ptr<AgentRun> run = co_await std::move(launching);
    bool cancelled = false;
    {
        std::lock_guard guard(lock_);
        // A cancel while the start was awaited found it pending: it stands.
        const auto claim = starting_.find(context.turnId);
        cancelled = claim != starting_.end() && claim->second->cancelled;
        if (!cancelled) {
            running_[context.turnId] = run;
            starting_.erase(context.turnId);
            std::erase_if(processes_, [](const std::shared_ptr<host::StreamedChild>& process) { return !process->isAlive(); });
            processes_.push_back(run->process_);
        }
    }
    if (cancelled) {
        // Never watched: its group ends now and the child is reaped as the run goes.
        run->process_->sendSignal(SIGKILL);
        releaseLease(context.watchLease);
        context.sink->done(context.turnId, 130, "", "");
        throw BrokerError::application("cancelled", BusErrorCode::cancelled);
    }
    // Read from the start, so a child that prints before it reads never waits on the host;
    // its lines and its end reach the driver once the driver's start has returned.
    watchProcess(run);
    driver->start(run, context);
    // A start that needs no acknowledgement stands before the outputs open: an agent that
    // has already ended must end the started turn, not fail its start.
    const bool awaitsAck = driver->awaitsSidecarAck();
    if (!awaitsAck) resolveStart(run);
    run->openOutputs();
    const std::weak_ptr<AgentRun> weakRun = run;
    run.reset();
    std::exception_ptr failure;
    if (awaitsAck) {
        auto acknowledging = awaitAcknowledgement(weakRun, startResult, driver->kind());
        failure = co_await std::move(acknowledging);
    } else {
        failure = co_await startResult->async_receive(asio::use_awaitable);
    }
    if (failure) std::rethrow_exception(failure);
}

// A sidecar that never acknowledges must not hold the start (and the user's later ones) for good.
asio::awaitable<std::exception_ptr> AgentRunEngine::awaitAcknowledgement(std::weak_ptr<AgentRun> weakRun,
                                                                         std::shared_ptr<AgentRun::StartResult> startResult, AgentKind kind) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(services_.sidecarAckTimeout).count();
    std::string message = agentKindName(kind) + " sidecar did not acknowledge the start within " + std::to_string(seconds) + " s";
    platform::Timer deadline(services_.mainExecutor, "sidecar ack timeout", services_.sidecarAckTimeout);
    deadline.async_wait([weakEngine = weak_from_this(), weakRun, message = std::move(message)](const boost::system::error_code& error) {
        const auto engine = weakEngine.lock();
        if (!error && engine) engine->failUnacknowledgedStart(weakRun.lock(), message);
    });
    std::exception_ptr failure = co_await startResult->async_receive(asio::use_awaitable);
    deadline.cancel();
    co_return failure;
}

void AgentRunEngine::failUnacknowledgedStart(const std::shared_ptr<AgentRun>& run, const std::string& message) {
    if (!run) return;
    std::shared_ptr<AgentRun::StartResult> waiting;
    {
        std::lock_guard guard(lock_);
        if (run->settled_) return;
        waiting = std::move(run->startResult_);
        run->startResult_.reset();
    }
    // Acknowledged (or refused) meanwhile: that outcome stands.
    if (!waiting) return;
    waiting->try_send(boost::system::error_code(), brokerFailure(message, BusErrorCode::timeout));
    failStart(run, message);
}

asio::awaitable<std::shared_ptr<AgentRun>> AgentRunEngine::launchRun(const AgentTurnContext& context,
                                                                    std::shared_ptr<AgentDriver> driver, const AgentLaunchSpec& spec,
                                                                    std::shared_ptr<AgentRun::StartResult> startResult) {
    host::ChildLaunch::Request request;
    request.cwd = spec.currentDirectory;
    request.env = spec.environment;
    request.withInput = spec.usesStdin;
    request.newProcessGroup = true;
    std::shared_ptr<host::StreamedChild> process;
    try {
        // Awaited on the engine's loop: a folder or program that does not answer holds only this start.
        auto launching = host::StreamedChild::launchAwaited(services_.processExecutor, spec.executable, spec.arguments,
                                                            std::move(request));
        process = co_await std::move(launching);
    } catch (const std::system_error& error) {
        releaseLease(context.watchLease);
        throw BrokerError::application("failed to spawn " + agentKindName(driver->kind()) + " agent: " + error.code().message(),
                                       BusErrorCode::internalError);
    }
    AgentRun::Parts parts;
    parts.turnId = context.turnId;
    parts.driver = driver;
    parts.sink = context.sink;
    parts.watchLease = context.watchLease;
    if (const int stdinFd = process->takeStdin(); stdinFd >= 0)
        parts.stdinWriter = AgentStdinWriter::open(process->executor(), stdinFd, [logger = services_.logger, turnId = context.turnId](
                                                                                   const std::string& reason) {
            (logger ? *logger : host::RemoteLogger::shared()).log("error", "agent", "stdin write failed: " + reason, {{"turnId", turnId}});
        });
    parts.process = std::move(process);
    parts.startResult = startResult;
    parts.engine = weak_from_this();
    parts.logger = services_.logger;
    co_return std::make_shared<AgentRun>(std::move(parts));
}

void AgentRunEngine::watchProcess(const std::shared_ptr<AgentRun>& run) {
    const std::weak_ptr<AgentRunEngine> weakEngine = weak_from_this();
    const std::weak_ptr<AgentRun> weakRun = run;
    host::StreamedChild::Handlers handlers;
    handlers.onStdout = [weakEngine, weakRun](std::string_view chunk) {
        const auto run = weakRun.lock();
        if (!run || !weakEngine.lock()) return;
        if (run->outputsOpen()) return run->handleStdoutChunk(chunk);
        run->holdOutput([weakEngine, weakRun, held = std::string(chunk)] {
            const auto engine = weakEngine.lock();
            const auto run = weakRun.lock();
            if (engine && run) run->handleStdoutChunk(held);
        });
    };
    handlers.onStderr = [weakRun, logger = services_.logger](std::string_view chunk) { AgentRun::handleStderrChunk(weakRun, chunk, logger); };
    // An agent that prints faster than its frames leave waits on its pipe instead of filling memory.
    handlers.holdStdout = [weakRun](std::function<void()> resume) {
        const auto run = weakRun.lock();
        if (!run) return false;
        if (run->holdStdoutUntilStarted(resume)) return true;
        return run->sink()->holdOutput(std::move(resume));
    };
    handlers.onEnd = [weakEngine, weakRun](const host::ProcessRunnerResult& end) {
        const auto ending = [weakEngine, weakRun, status = end.terminationStatus()] {
            const auto engine = weakEngine.lock();
            const auto run = weakRun.lock();
            if (engine && run) engine->onProcessEnd(run, status);
        };
        const auto run = weakRun.lock();
        if (!run) return;
        if (run->outputsOpen()) return ending();
        run->holdOutput(ending);
    };
    run->process_->watch(std::move(handlers));
}

void AgentRunEngine::onProcessEnd(const std::shared_ptr<AgentRun>& run, int status) {
    if (isSettled(run)) return;
    // The last line may lack its line feed; the driver may end the turn on it.
    run->flushStdout();
    if (isSettled(run)) return;
    // Lines the driver still holds come first: they may end the turn themselves.
    run->driver()->afterOutputHandled(run, [weakEngine = weak_from_this(), weakRun = std::weak_ptr<AgentRun>(run), status] {
        const auto liveEngine = weakEngine.lock();
        const auto liveRun = weakRun.lock();
        if (liveEngine && liveRun) liveEngine->settleProcessEnd(liveRun, status);
    });
    // Nothing reads the agent's input any more: what waits for it goes, and nothing waits on it.
    if (run->stdin_) run->stdin_->discard();
}

bool AgentRunEngine::isSettled(const std::shared_ptr<AgentRun>& run) const {
    std::lock_guard guard(lock_);
    return run->settled_;
}

void AgentRunEngine::settleProcessEnd(const std::shared_ptr<AgentRun>& run, int status) {
    if (isSettled(run)) return;
    const std::string message = exitMessage(run->kind(), status, run->stderrTail());
    resolveStart(run, brokerFailure(message, BusErrorCode::internalError));
    // A process that ended before its driver finished never reports success.
    finish(run, status == 0 ? 1 : status, message);
}

bool AgentRunEngine::settle(const std::shared_ptr<AgentRun>& run, SettledParts* parts) {
    std::lock_guard guard(lock_);
    if (run->settled_) return false;
    run->settled_ = true;
    const auto found = running_.find(run->turnId());
    if (found != running_.end() && found->second == run) running_.erase(found);
    if (parts) {
        parts->approvalIds.assign(run->pendingApprovals_.begin(), run->pendingApprovals_.end());
        parts->requestIds.assign(run->pendingUserInputs_.begin(), run->pendingUserInputs_.end());
        parts->registrations = std::move(run->routerRegistrations_);
        run->pendingApprovals_.clear();
        run->pendingUserInputs_.clear();
        run->routerRegistrations_.clear();
    }
    return true;
}

void AgentRunEngine::withdrawRequests(const std::shared_ptr<AgentRun>& run, SettledParts parts) {
    if (parts.approvalIds.empty() && parts.requestIds.empty()) return;
    log("warning", "agent", "pending requests cancelled at turn end",
        {{"turnId", run->turnId()}, {"approvalIds", parts.approvalIds}, {"requestIds", parts.requestIds}});
    asio::co_spawn(services_.mainExecutor, withdraw(shared_from_this(), std::move(parts)), asio::detached);
}

asio::awaitable<void> AgentRunEngine::withdraw(std::shared_ptr<AgentRunEngine> self, SettledParts parts) {
    for (const auto& task : parts.registrations) co_await task->completion();
    for (const auto& id : parts.approvalIds) self->approvals().unregister(id);
    for (const auto& id : parts.requestIds) self->userInputs().unregister(id);
}

// After the driver's runDidFinish, so what it still owes the agent is handed over first. A child the
// agent left holding its input (a setsid daemon) may never read nor close it: what waits unread goes
// now, not when that child goes.
void AgentRunEngine::discardInput(const std::shared_ptr<AgentRun>& run) {
    if (run->stdin_) run->stdin_->discard();
}

void AgentRunEngine::endRun(const std::shared_ptr<AgentRun>& run, std::int32_t exitCode, const std::string& error) {
    run->sink()->done(run->turnId(), exitCode, error, run->sessionId());
    if (services_.noteAgentActivity) services_.noteAgentActivity(run->kind());
}

void AgentRunEngine::finish(const std::shared_ptr<AgentRun>& run, std::int32_t exitCode, const std::string& error) {
    SettledParts parts;
    if (!settle(run, &parts)) return;
    releaseLease(run->watchLease());
    resolveStart(run);
    withdrawRequests(run, std::move(parts));
    run->driver()->runDidFinish(run);
    discardInput(run);
    endRun(run, exitCode, error);
    // The driver's protocol ends its process; one that lingers is ended for it.
    run->process_->endAfter(settledProcessGrace, killGrace, "settled-process grace");
}

void AgentRunEngine::failStart(const std::shared_ptr<AgentRun>& run, const std::string& message) {
    SettledParts parts;
    if (!settle(run, &parts)) return;
    releaseLease(run->watchLease());
    resolveStart(run, brokerFailure(message, BusErrorCode::internalError));
    // Questions the agent raised before its start failed would otherwise wait in the routers for good.
    withdrawRequests(run, std::move(parts));
    run->driver()->runDidFinish(run);
    discardInput(run);
    if (run->process_->isAlive()) run->process_->terminate(killGrace);
    endRun(run, 1, message);
}

void AgentRunEngine::forceFinish(const std::shared_ptr<AgentRun>& run, const std::string& reason) {
    SettledParts parts;
    if (!settle(run, &parts)) return;
    releaseLease(run->watchLease());
    resolveStart(run, brokerFailure(reason, BusErrorCode::cancelled));
    withdrawRequests(run, std::move(parts));
    run->driver()->runDidFinish(run);
    if (run->process_->isAlive()) {
        platform::StandardOutputLine::write("[AgentRunEngine] force-killing turn " + run->turnId() + ": " + reason);
        run->process_->terminate(killGrace);
    }
    discardInput(run);
    endRun(run, 130, "");
}

void AgentRunEngine::resolveStart(const std::shared_ptr<AgentRun>& run, std::exception_ptr error) {
    std::shared_ptr<AgentRun::StartResult> waiting;
    {
        std::lock_guard guard(lock_);
        waiting = std::move(run->startResult_);
        run->startResult_.reset();
    }
    if (waiting) waiting->try_send(boost::system::error_code(), std::move(error));
}

void AgentRunEngine::cancel(const std::string& turnId) {
    const auto run = runningRun(turnId);
    if (!run) return cancelPendingStarts(turnId, std::nullopt);
    // A repeated cancel within the grace neither writes a second cancel line nor starts a second grace.
    if (run->cancelRequested_.exchange(true)) return;
    const auto payload = run->driver()->cancelPayload(run);
    if (!payload) return forceFinish(run, "cancelled");
    run->writeStdin(*payload);
    asio::co_spawn(services_.mainExecutor, forceFinishAfterGrace(weak_from_this(), run), asio::detached);
}

asio::awaitable<void> AgentRunEngine::forceFinishAfterGrace(std::weak_ptr<AgentRunEngine> engine, std::weak_ptr<AgentRun> run) {
    const auto executor = co_await asio::this_coro::executor;
    platform::Timer grace(executor, "agent cancel grace", cancelGrace);
    boost::system::error_code ignored;
    co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const auto liveEngine = engine.lock();
    const auto liveRun = run.lock();
    if (liveEngine && liveRun) liveEngine->forceFinish(liveRun, "cancelled");
}

bool AgentRunEngine::steer(const std::string& turnId, const std::string& text) {
    const auto run = runningRun(turnId);
    if (!run || !run->driver()->supportsSteer()) return false;
    const auto payload = run->driver()->steerPayload(text, run);
    if (!payload) return false;
    return run->writeStdin(*payload);
}

void AgentRunEngine::cancelAll(std::optional<AgentKind> kind) {
    std::vector<std::shared_ptr<AgentRun>> runs;
    {
        std::lock_guard guard(lock_);
        for (const auto& [turnId, run] : running_)
            if (!kind || run->kind() == *kind) runs.push_back(run);
    }
    for (const auto& run : runs) forceFinish(run, "agent run cancelled");
    cancelPendingStarts(std::nullopt, kind);
}

void AgentRunEngine::endProcessesBeforeExit(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<host::StreamedChild>> processes;
    {
        std::lock_guard guard(lock_);
        processes = processes_;
    }
    // Only groups still as they were started: the id of one that died may belong to another group by now.
    const auto gone = [](const std::shared_ptr<host::StreamedChild>& process) { return !process->isStartedGroupAlive(); };
    std::erase_if(processes, gone);
    for (const auto& process : processes) process->signalStartedGroup(SIGTERM);
    // No notice comes when the last member of a group ends: look again now and then.
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!processes.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::erase_if(processes, gone);
    }
    for (const auto& process : processes) process->signalStartedGroup(SIGKILL);
}

std::shared_ptr<AgentRun> AgentRunEngine::runningRun(const std::string& turnId) const {
    std::lock_guard guard(lock_);
    const auto found = running_.find(turnId);
    return found == running_.end() ? nullptr : found->second;
}

void AgentRunEngine::registerUserInputRequest(const std::shared_ptr<AgentRun>& run, const std::string& requestId,
                                              UserInputRouter::Handler deliver) {
    {
        std::lock_guard guard(lock_);
        run->pendingUserInputs_.insert(requestId);
    }
    log("info", "agent", "user-input request registered",
        {{"requestId", requestId}, {"turnId", run->turnId()}, {"agent", agentKindLogText(run->kind())}});
    UserInputRouter::Handler handler = [weakEngine = weak_from_this(), weakRun = std::weak_ptr<AgentRun>(run), requestId,
                                        deliver = std::move(deliver)](const nlohmann::json& answers) {
        const auto engine = weakEngine.lock();
        const auto liveRun = weakRun.lock();
        if (engine && liveRun) {
            std::lock_guard guard(engine->lock_);
            liveRun->pendingUserInputs_.erase(requestId);
        }
        if (deliver) deliver(answers);
    };
    auto task = std::make_shared<RegistrationTask>(services_.mainExecutor);
    asio::co_spawn(services_.mainExecutor, registerUserInput(shared_from_this(), task, requestId, std::move(handler)), asio::detached);
    trackRegistration(task, run, [self = shared_from_this(), requestId] { self->userInputs().unregister(requestId); });
}

asio::awaitable<void> AgentRunEngine::registerUserInput(std::shared_ptr<AgentRunEngine> self, std::shared_ptr<RegistrationTask> task,
                                                        std::string requestId, UserInputRouter::Handler handler) {
    self->userInputs().registerRequest(requestId, std::move(handler));
    task->complete();
    co_return;
}

void AgentRunEngine::registerApprovalRequest(const std::shared_ptr<AgentRun>& run, const std::string& approvalId,
                                             std::optional<std::string> toolCallId, std::optional<std::string> toolName,
                                             ApprovalRouter::Handler handler, std::function<void()> afterRegistration) {
    {
        std::lock_guard guard(lock_);
        run->pendingApprovals_.insert(approvalId);
    }
    ApprovalRouter::Handler wrapped = [weakEngine = weak_from_this(), weakRun = std::weak_ptr<AgentRun>(run), approvalId,
                               handler = std::move(handler)](bool approved, std::string decision, std::string reason) {
        return deliverApproval(weakEngine, weakRun, approvalId, handler, approved, std::move(decision), std::move(reason));
    };
    auto task = std::make_shared<RegistrationTask>(services_.mainExecutor);
    asio::co_spawn(services_.mainExecutor,
                   registerApproval(shared_from_this(), task, approvalId, run->turnId(), run->kind(),
                                    ApprovalIdentity{toolCallId.value_or(""), toolName.value_or("")}, std::move(wrapped),
                                    std::move(afterRegistration)),
                   asio::detached);
    trackRegistration(task, run, [self = shared_from_this(), approvalId] { self->approvals().unregister(approvalId); });
}

asio::awaitable<bool> AgentRunEngine::deliverApproval(std::weak_ptr<AgentRunEngine> engine, std::weak_ptr<AgentRun> run,
                                                      std::string approvalId, ApprovalRouter::Handler handler, bool approved,
                                                      std::string decision, std::string reason) {
    auto delivering = handler(approved, std::move(decision), std::move(reason));
    const bool delivered = co_await std::move(delivering);
    const auto liveEngine = engine.lock();
    const auto liveRun = run.lock();
    if (delivered && liveEngine && liveRun) {
        std::lock_guard guard(liveEngine->lock_);
        liveRun->pendingApprovals_.erase(approvalId);
    }
    co_return delivered;
}

asio::awaitable<void> AgentRunEngine::registerApproval(std::shared_ptr<AgentRunEngine> self, std::shared_ptr<RegistrationTask> task,
                                                       std::string approvalId, std::string turnId, AgentKind kind,
                                                       ApprovalIdentity identity, ApprovalRouter::Handler handler,
                                                       std::function<void()> afterRegistration) {
    self->approvals().registerRequest(approvalId, turnId, kind, std::move(identity), std::move(handler));
    if (afterRegistration) afterRegistration();
    task->complete();
    co_return;
}

void AgentRunEngine::trackRegistration(const std::shared_ptr<RegistrationTask>& task, const std::shared_ptr<AgentRun>& run,
                                       std::function<void()> cleanup) {
    {
        std::lock_guard guard(lock_);
        if (!run->settled_) {
            run->routerRegistrations_.push_back(task);
            return;
        }
    }
    asio::co_spawn(services_.mainExecutor, cleanUpAfter(task, std::move(cleanup)), asio::detached);
}

asio::awaitable<void> AgentRunEngine::cleanUpAfter(std::shared_ptr<RegistrationTask> task, std::function<void()> cleanup) {
    co_await task->completion();
    cleanup();
}

ApprovalRouter& AgentRunEngine::approvals() const {
    return services_.approvalRouter ? *services_.approvalRouter : ApprovalRouter::shared();
}

UserInputRouter& AgentRunEngine::userInputs() const {
    return services_.userInputRouter ? *services_.userInputRouter : UserInputRouter::shared();
}

void AgentRunEngine::releaseLease(const std::string& token) const {
    if (!token.empty() && services_.releaseWatchLease) services_.releaseWatchLease(token);
}

void AgentRunEngine::log(std::string_view level, std::string_view category, std::string_view message,
                         const nlohmann::ordered_json& metadata) const {
    (services_.logger ? *services_.logger : host::RemoteLogger::shared()).log(level, category, message, metadata);
}

}  // namespace tamzil::agents
