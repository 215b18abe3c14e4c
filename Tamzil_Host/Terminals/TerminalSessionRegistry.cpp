// Terminal sessions: the PTY shell, the output pipeline with its replay tail and offsets, the end of a session and list changes.
#include "Tamzil_Host/Terminals/TerminalSessionRegistry.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Processes/PseudoTerminal.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ChildReap.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamzil::host {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

BrokerError sessionNotFound(const std::string& sessionId) {
    return BrokerError::application("session not found: " + sessionId, bus::BusErrorCode::notFound);
}

std::vector<std::string> shellEnvironment(const std::string& shell, const ShellStartup& plan) {
    auto environment = childProcessEnvironment();
    environment["TERM"] = "xterm-256color";
    environment["COLORTERM"] = "truecolor";
    environment["SHELL"] = shell;
    environment.try_emplace("LANG", "en_US.UTF-8");
    environment["PS1"] = "$ ";
    for (const auto& [key, value] : plan.environment) environment[key] = value;
    std::vector<std::string> texts;
    for (const auto& [key, value] : environment) texts.push_back(key + "=" + value);
    return texts;
}

BusHeaders offsetHeaders(std::int64_t offset) {
    return {{std::string(bus::BusHeader::offset), std::to_string(offset)}};
}

BusHeaders exitHeaders(int exitCode, const std::string& signalText, std::int64_t offset) {
    return {{"X-Exit-Code", std::to_string(exitCode)},
            {"X-Exit-Signal", signalText},
            {std::string(bus::BusHeader::offset), std::to_string(offset)}};
}

LogMetadata exitFields(const std::string& sessionId, int exitCode, std::int64_t offset, std::size_t streams) {
    return {{"sessionId", sessionId}, {"exitCode", exitCode}, {"offset", offset}, {"streams", streams}};
}

void spawnDetached(const asio::any_io_executor& executor, asio::awaitable<void> work) {
    asio::co_spawn(executor, std::move(work), asio::detached);
}

}  // namespace

std::shared_ptr<TerminalSessionRegistry> TerminalSessionRegistry::make(Dependencies dependencies) {
    return std::shared_ptr<TerminalSessionRegistry>(new TerminalSessionRegistry(std::move(dependencies)));
}

int TerminalSessionRegistry::openShellEnd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

TerminalSessionRegistry::TerminalSessionRegistry(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    if (!dependencies_.diskWork) dependencies_.diskWork = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});
    // Folders of this host's terminals that an earlier host, ended by SIGKILL, left behind.
    if (const auto swept = dependencies_.startupFiles.sweepAbandoned(); swept > 0)
        dependencies_.logger.log("info", "natsrpc", "removed shell start-up folders left by an ended host",
                                 {{"folders", swept}});
}

TerminalSessionRegistry::~TerminalSessionRegistry() = default;

std::string TerminalSessionRegistry::create(const std::string& directory, std::int32_t cols, std::int32_t rows,
                                            const v1::Workspace& workspace, const std::string& ownerRoom,
                                            const std::string& name, std::optional<TerminalStreamBinding> stream,
                                            std::optional<std::string> ownerUserId,
                                            const std::optional<TerminalCaller>& caller) {
    requireTrusted(caller);
    auto shell = sessionShell();
    auto startup = dependencies_.startupFiles.shellStartup(shell);
    return create(PreparedShell{std::move(shell), std::move(startup)}, directory, cols, rows, workspace, ownerRoom, name,
                  std::move(stream), std::move(ownerUserId), caller);
}

std::string TerminalSessionRegistry::sessionShell() {
    const char* shellVariable = std::getenv("SHELL");
    return shellVariable != nullptr ? shellVariable : defaultShell;
}

asio::awaitable<TerminalSessionRegistry::PreparedShell> TerminalSessionRegistry::prepareShell(WorkStartBy startBy) {
    // Owned by the step: a written-off step may end after the registry.
    const std::shared_ptr<DiskWorkRunner> runner = dependencies_.diskWork;
    const ShellStartupFiles files = dependencies_.startupFiles;
    std::string shell = sessionShell();
    const std::string root = files.temporaryRoot().string();
    auto startup = co_await runner->run(DiskStep{root, root}, [files, shell] { return files.shellStartup(shell); }, startBy);
    co_return PreparedShell{std::move(shell), std::move(startup)};
}

std::string TerminalSessionRegistry::create(PreparedShell prepared, const std::string& directory, std::int32_t cols,
                                            std::int32_t rows, const v1::Workspace& workspace, const std::string& ownerRoom,
                                            const std::string& name, std::optional<TerminalStreamBinding> stream,
                                            std::optional<std::string> ownerUserId,
                                            const std::optional<TerminalCaller>& caller) {
    const std::string shell = std::move(prepared.shell);
    const ShellStartup plan = std::move(prepared.startup);
    if (!trusted(caller)) {
        if (plan.rcDirectory) removeRcDirectoryOffLoop(*plan.rcDirectory, plan.rcHold);
        requireTrusted(caller);
    }
    std::vector<std::string> argv{shell};
    argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.end());

    platform::PseudoTerminalChild child;
    try {
        child = platform::forkPseudoTerminal(directory, argv, shellEnvironment(shell, plan),
                                             static_cast<unsigned short>(rows), static_cast<unsigned short>(cols));
    } catch (const std::system_error& failure) {
        if (plan.rcDirectory) removeRcDirectoryOffLoop(*plan.rcDirectory, plan.rcHold);
        throw BrokerError::application(std::string("forkpty failed: ") + std::strerror(failure.code().value()),
                                       bus::BusErrorCode::internalError);
    }
    const int pidFd = openShellEnd(child.pid);
    if (pidFd >= 0) ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);

    auto session = std::make_shared<TerminalSession>(dependencies_.executor, child.masterFd, pidFd);
    session->sessionId = platform::SecureRandom::uuidUppercase();
    session->pid = child.pid;
    session->shell = shell;
    session->cols = cols;
    session->rows = rows;
    session->cwd = directory;
    session->createdAt = nowMilliseconds();
    session->masterFd = child.masterFd;
    session->workspace = workspace;
    session->ownerRoom = ownerRoom;
    if (!ownerUserId && dependencies_.audience.signedInUserId) ownerUserId = dependencies_.audience.signedInUserId();
    session->ownerUserId = ownerUserId.value_or("");
    session->name = name;
    session->rcDir = plan.rcDirectory.value_or("");
    session->rcHold = plan.rcHold;
    if (stream) session->streamSubjectsByOwnerRoom[ownerRoom] = *stream;
    session->sleepToken = dependencies_.sleepAssertion.acquire(sleepReason, directory);
    {
        std::lock_guard guard(lock_);
        session->sequence = nextSequence_++;
        entries_[session->sessionId] = session;
    }
    // Asked again once the binding is stored: a trust that ended in between finds it (the end
    // unbinds the device's room after the trust is gone) or this look-up sees the end, and then
    // the binding goes before any output is read, so not even the prompt reaches that device.
    const bool stillTrusted = trusted(caller);
    if (!stillTrusted) {
        std::lock_guard guard(lock_);
        session->streamSubjectsByOwnerRoom.erase(ownerRoom);
    }
    startReading(session);
    if (!stillTrusted) {
        close(session->sessionId);
        requireTrusted(caller);
    }
    return session->sessionId;
}

bool TerminalSessionRegistry::trusted(const std::optional<TerminalCaller>& caller) const {
    const auto& isTrusted = dependencies_.audience.deviceTrusted;
    return !caller || !isTrusted || isTrusted(caller->userId, caller->deviceId);
}

void TerminalSessionRegistry::requireTrusted(const std::optional<TerminalCaller>& caller) const {
    if (!trusted(caller)) throw BrokerError::application(untrustedDeviceText, bus::BusErrorCode::permission);
}

// ---- Output pipeline -------------------------------------------------------

void TerminalSessionRegistry::startReading(const SessionPtr& session) {
    const std::weak_ptr<TerminalSessionRegistry> self = weak_from_this();
    spawnDetached(session->strand, readLoop(self, session));
    if (session->shellExit.is_open()) spawnDetached(session->strand, watchShell(self, session));
}

asio::awaitable<void> TerminalSessionRegistry::readLoop(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session) {
    std::array<char, TerminalSession::readSize> buffer{};
    while (true) {
        boost::system::error_code error;
        const std::size_t count =
            co_await session->master.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        const auto registry = self.lock();
        if (!registry) co_return;
        if (count > 0) registry->handleOutput(session, std::string_view(buffer.data(), count));
        if (error) {
            // End of file or EIO: nobody holds the PTY's other side any more.
            registry->endSession(session);
            co_return;
        }
    }
}

// The pidfd's readiness is a hint (see ChildReap): a wake while the shell runs waits again. The
// shell is left unreaped here, for the session's end to reap it and report how it ended.
asio::awaitable<void> TerminalSessionRegistry::watchShell(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session) {
    do {
        boost::system::error_code error;
        co_await session->shellExit.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
    } while (!ChildReap::hasEnded(session->pid));
    if (const auto registry = self.lock()) {
        registry->drainAvailable(session);
        registry->endSession(session);
    }
}

// What the shell wrote before it ended is still in the PTY: read it without waiting.
void TerminalSessionRegistry::drainAvailable(const SessionPtr& session) {
    if (session->finishing || !session->master.is_open()) return;
    boost::system::error_code error;
    session->master.non_blocking(true, error);
    std::array<char, TerminalSession::readSize> buffer{};
    while (!error) {
        const std::size_t count = session->master.read_some(asio::buffer(buffer), error);
        if (count > 0) handleOutput(session, std::string_view(buffer.data(), count));
    }
}

void TerminalSessionRegistry::handleOutput(const SessionPtr& session, std::string_view bytes) {
    std::optional<std::int64_t> droppedTotal;
    {
        std::lock_guard guard(lock_);
        if (session->isShuttingDown) return;
        session->totalBytesRead += static_cast<std::int64_t>(bytes.size());
        session->outputBuffer.append(bytes);
        if (session->outputBuffer.size() > TerminalSession::replayTailLimit)
            session->outputBuffer.erase(0, session->outputBuffer.size() - TerminalSession::replayTailLimit);
        if (session->streamSubjectsByOwnerRoom.empty()) {
            session->outputPending.clear();
            session->pendingStartOffset = session->totalBytesRead;
        } else {
            session->outputPending.append(bytes);
            if (session->outputPending.size() > TerminalSession::pendingLimit) {
                const auto excess = session->outputPending.size() - TerminalSession::pendingLimit;
                session->outputPending.erase(0, excess);
                session->pendingStartOffset += static_cast<std::int64_t>(excess);
                session->droppedBytes += static_cast<std::int64_t>(excess);
                const auto now = Clock::now();
                if (session->lastDropLogAt == Clock::time_point::min() || now - session->lastDropLogAt > overflowLogInterval) {
                    session->lastDropLogAt = now;
                    droppedTotal = session->droppedBytes;
                }
            }
        }
    }
    if (droppedTotal)
        dependencies_.logger.log("warning", "natsrpc", "terminal output overflow — bytes skipped (gap visible via X-Offset)",
                                 {{"sessionId", session->sessionId}, {"droppedTotal", *droppedTotal}});
    pumpOutput(session);
}

TerminalSessionRegistry::Bindings TerminalSessionRegistry::bindingsOf(const TerminalSession& session) {
    Bindings bindings;
    for (const auto& [room, binding] : session.streamSubjectsByOwnerRoom) bindings.push_back(binding);
    return bindings;
}

void TerminalSessionRegistry::pumpOutput(const SessionPtr& session) {
    std::string chunk;
    std::int64_t offset = 0;
    Bindings bindings;
    {
        std::lock_guard guard(lock_);
        if (session->sending || session->isShuttingDown || session->outputPending.empty() ||
            session->streamSubjectsByOwnerRoom.empty())
            return;
        chunk.swap(session->outputPending);
        offset = session->pendingStartOffset;
        session->pendingStartOffset += static_cast<std::int64_t>(chunk.size());
        session->sending = true;
        bindings = bindingsOf(*session);
    }
    spawnDetached(dependencies_.executor,
                  publishChunk(weak_from_this(), session, std::move(chunk), offset, std::move(bindings)));
}

asio::awaitable<void> TerminalSessionRegistry::publishChunk(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session,
                                                            std::string chunk, std::int64_t offset, Bindings bindings) {
    auto publishing = [&]() -> std::shared_ptr<BusPublishing> {
        const auto registry = self.lock();
        return registry ? registry->dependencies_.publishing : nullptr;
    }();
    if (!publishing) co_return;
    for (const auto& binding : bindings) {
        auto headers = offsetHeaders(offset);
        co_await publishing->publishStream(binding.userId, binding.subject, chunk, std::move(headers));
    }
    chunk = std::string();
    // While the bus holds more than it should (as while its link is down), the next chunk waits:
    // output piles up in the session's pending bytes, whose cap drops the oldest with the gap
    // visible by offset, rather than in the bus connection without a bound.
    const auto executor = co_await asio::this_coro::executor;
    const auto resume = [self, session, executor] {
        asio::post(executor, [self, session] {
            if (const auto registry = self.lock()) registry->chunkLeft(session);
        });
    };
    if (publishing->deferWhileStreamBacklogged(resume)) co_return;
    if (const auto registry = self.lock()) registry->chunkLeft(session);
}

void TerminalSessionRegistry::chunkLeft(const SessionPtr& session) {
    {
        std::lock_guard guard(lock_);
        session->sending = false;
    }
    pumpOutput(session);
}

// ---- End of a session ------------------------------------------------------

void TerminalSessionRegistry::endSession(const SessionPtr& session) {
    if (session->finishing) return;
    session->finishing = true;
    boost::system::error_code ignored;
    session->master.cancel(ignored);
    session->shellExit.cancel(ignored);
    spawnDetached(session->strand, finishSession(weak_from_this(), session));
}

asio::awaitable<void> TerminalSessionRegistry::finishSession(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session) {
    // Reap without holding a thread: up to 300 tries, 10 ms apart.
    int status = 0;
    bool reaped = false;
    asio::steady_timer pause(session->strand);
    for (int attempt = 0; attempt < reapTries && !reaped; ++attempt) {
        const pid_t waited = ::waitpid(session->pid, &status, WNOHANG);
        if (waited == session->pid) reaped = true;
        else if (waited < 0 && errno != EINTR) break;
        else {
            pause.expires_after(reapPause);
            boost::system::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    // A shell that cannot be reaped is reported as -1, never as a clean exit.
    int exitCode = -1;
    std::string signalText;
    if (reaped && WIFSIGNALED(status)) {
        exitCode = 128 + WTERMSIG(status);
        signalText = std::to_string(WTERMSIG(status));
    } else if (reaped) {
        exitCode = WEXITSTATUS(status);
    }

    const auto registry = self.lock();
    if (!registry) co_return;
    Bindings bindings;
    {
        std::lock_guard guard(registry->lock_);
        const auto found = registry->entries_.find(session->sessionId);
        if (found != registry->entries_.end() && found->second == session) registry->entries_.erase(found);
        session->isShuttingDown = true;
        bindings = bindingsOf(*session);
    }
    if (registry->dependencies_.hooks.sessionExited) registry->dependencies_.hooks.sessionExited(session->sessionId);
    {
        std::lock_guard guard(session->descriptorMutex);
        boost::system::error_code ignored;
        session->master.close(ignored);
        session->shellExit.close(ignored);
        session->masterFd = -1;
    }
    registry->removeRcDir(*session);
    if (session->sleepToken) session->sleepToken->release();
    if (!bindings.empty())
        spawnDetached(registry->dependencies_.executor,
                      publishExit(self, session, std::move(bindings), exitCode, std::move(signalText)));
    else
        registry->markEndReported(*session);
    registry->publishChange(session->workspace);
}

asio::awaitable<void> TerminalSessionRegistry::publishExit(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session,
                                                           Bindings bindings, int exitCode, std::string signalText) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < sendingWaitPauses; ++attempt) {
        {
            const auto registry = self.lock();
            if (!registry) co_return;
            std::lock_guard guard(registry->lock_);
            if (!session->sending) break;
        }
        pause.expires_after(reapPause);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    const auto registry = self.lock();
    if (!registry) co_return;
    std::string tail;
    std::int64_t tailOffset = 0;
    std::int64_t finalOffset = 0;
    {
        std::lock_guard guard(registry->lock_);
        if (!session->outputPending.empty()) {
            tail.swap(session->outputPending);
            tailOffset = session->pendingStartOffset;
            session->pendingStartOffset += static_cast<std::int64_t>(tail.size());
        }
        finalOffset = session->pendingStartOffset;
    }
    const auto publishing = registry->dependencies_.publishing;
    for (const auto& binding : bindings) {
        if (!tail.empty()) {
            auto headers = offsetHeaders(tailOffset);
            co_await publishing->publishStream(binding.userId, binding.subject, tail, std::move(headers));
        }
        auto report = exitHeaders(exitCode, signalText, finalOffset);
        co_await publishing->publishStream(binding.userId, binding.subject, std::string(), std::move(report));
    }
    const auto fields = exitFields(session->sessionId, exitCode, finalOffset, bindings.size());
    registry->dependencies_.logger.log("info", "natsrpc", "terminal exit published on stream", fields);
    registry->markEndReported(*session);
}

void TerminalSessionRegistry::removeRcDir(TerminalSession& session) {
    std::string directory;
    std::shared_ptr<platform::UniqueDescriptor> hold;
    {
        std::lock_guard guard(lock_);
        directory.swap(session.rcDir);
        hold.swap(session.rcHold);
    }
    removeRcDirectoryOffLoop(std::move(directory), std::move(hold));
}

void TerminalSessionRegistry::removeRcDirectoryOffLoop(std::string directory,
                                                       std::shared_ptr<platform::UniqueDescriptor> hold) {
    if (directory.empty()) return;
    spawnDetached(dependencies_.executor,
                  removeOnRunner(dependencies_.diskWork, dependencies_.logger, std::move(directory), std::move(hold)));
}

asio::awaitable<void> TerminalSessionRegistry::removeOnRunner(std::shared_ptr<DiskWorkRunner> runner, RemoteLogger& logger,
                                                              std::string directory,
                                                              std::shared_ptr<platform::UniqueDescriptor> hold) {
    std::string failure;
    try {
        co_await runner->run(DiskStep{directory, directory}, [directory, hold = std::move(hold)]() mutable {
            // Removed before its hold ends, so a sweep never sees it unheld.
            ShellStartupFiles::removeRcDirectory(directory);
            hold.reset();
        });
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Left behind, it is unheld once the step ends: the next host's sweep removes it.
    if (!failure.empty())
        logger.log("debug", "natsrpc", "shell start-up folder not removed", {{"folder", directory}, {"error", failure}});
}

void TerminalSessionRegistry::markEndReported(TerminalSession& session) {
    std::lock_guard guard(lock_);
    session.endReported = true;
}

// ---- Look-ups and operations -----------------------------------------------

TerminalSessionRegistry::SessionPtr TerminalSessionRegistry::liveSession(const std::string& sessionId) const {
    const auto found = entries_.find(sessionId);
    if (found == entries_.end() || found->second->isShuttingDown) return nullptr;
    return found->second;
}

v1::terminal::Session TerminalSessionRegistry::sessionEntry(const TerminalSession& session) const {
    v1::terminal::Session entry;
    entry.set_session_id(session.sessionId);
    entry.set_cwd(session.cwd);
    entry.set_cols(session.cols);
    entry.set_rows(session.rows);
    entry.set_active(!session.isShuttingDown);
    entry.set_pid(session.pid);
    entry.set_shell(session.shell);
    entry.set_created_at_ms(session.createdAt);
    entry.set_name(session.name);
    if (dependencies_.hooks.managedIdForSession)
        entry.set_managed_id(dependencies_.hooks.managedIdForSession(session.sessionId).value_or(""));
    return entry;
}

std::optional<v1::terminal::Session> TerminalSessionRegistry::snapshot(const std::string& sessionId) const {
    std::lock_guard guard(lock_);
    const auto session = liveSession(sessionId);
    if (!session) return std::nullopt;
    return sessionEntry(*session);
}

void TerminalSessionRegistry::resize(const std::string& sessionId, std::int32_t cols, std::int32_t rows) {
    std::lock_guard guard(lock_);
    const auto session = liveSession(sessionId);
    if (!session) throw sessionNotFound(sessionId);
    session->cols = cols;
    session->rows = rows;
    std::lock_guard descriptor(session->descriptorMutex);
    if (session->masterFd >= 0)
        platform::setPseudoTerminalSize(session->masterFd, static_cast<unsigned short>(rows), static_cast<unsigned short>(cols));
}

void TerminalSessionRegistry::rename(const std::string& sessionId, const std::string& name) {
    std::lock_guard guard(lock_);
    const auto session = liveSession(sessionId);
    if (!session) throw sessionNotFound(sessionId);
    session->name = name;
}

std::optional<v1::Workspace> TerminalSessionRegistry::workspaceOf(const std::string& sessionId) const {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(sessionId);
    if (found == entries_.end()) return std::nullopt;
    return found->second->workspace;
}

void TerminalSessionRegistry::input(const std::string& sessionId, const std::string& bytes) {
    SessionPtr session;
    {
        std::lock_guard guard(lock_);
        session = liveSession(sessionId);
    }
    if (!session) throw sessionNotFound(sessionId);
    if (bytes.empty()) return;
    std::lock_guard descriptor(session->descriptorMutex);
    if (session->masterFd >= 0) {
        const auto written = ::write(session->masterFd, bytes.data(), bytes.size());
        (void)written;  // one write, as a typist would; a full PTY drops the rest
    }
}

TerminalSessionRegistry::Attachment TerminalSessionRegistry::attach(const std::string& sessionId, const std::string& ownerRoom,
                                                                    std::optional<TerminalStreamBinding> stream,
                                                                    const std::optional<TerminalCaller>& caller) {
    requireTrusted(caller);
    Attachment attachment;
    {
        std::lock_guard guard(lock_);
        const auto session = liveSession(sessionId);
        if (!session) throw sessionNotFound(sessionId);
        session->ownerRoom = ownerRoom;
        if (stream) {
            session->streamSubjectsByOwnerRoom[ownerRoom] = *stream;
        } else {
            session->streamSubjectsByOwnerRoom.erase(ownerRoom);
            if (session->streamSubjectsByOwnerRoom.empty()) {
                session->outputPending.clear();
                session->pendingStartOffset = session->totalBytesRead;
            }
        }
        attachment = {session->outputBuffer, session->totalBytesRead};
    }
    // As in create: a trust that ended while the binding was made takes the binding with it.
    if (!trusted(caller)) {
        unbindOwnerRoom(ownerRoom);
        requireTrusted(caller);
    }
    return attachment;
}

void TerminalSessionRegistry::unbindOwnerRoom(const std::string& ownerRoom) {
    std::lock_guard guard(lock_);
    for (const auto& [id, session] : entries_) {
        if (session->streamSubjectsByOwnerRoom.erase(ownerRoom) == 0 || !session->streamSubjectsByOwnerRoom.empty())
            continue;
        session->outputPending.clear();
        session->pendingStartOffset = session->totalBytesRead;
    }
}

std::vector<v1::terminal::Session> TerminalSessionRegistry::list(const std::optional<std::string>& directory) const {
    std::lock_guard guard(lock_);
    std::vector<const TerminalSession*> chosen;
    for (const auto& [id, session] : entries_) {
        if (session->isShuttingDown) continue;
        if (directory && session->cwd != *directory && session->cwd.rfind(*directory + "/", 0) != 0) continue;
        chosen.push_back(session.get());
    }
    std::sort(chosen.begin(), chosen.end(), [](const TerminalSession* a, const TerminalSession* b) {
        return a->createdAt != b->createdAt ? a->createdAt < b->createdAt : a->sequence < b->sequence;
    });
    std::vector<v1::terminal::Session> result;
    for (const auto* session : chosen) result.push_back(sessionEntry(*session));
    return result;
}

void TerminalSessionRegistry::shutDown(const SessionPtr& session) {
    {
        std::lock_guard guard(lock_);
        session->isShuttingDown = true;
    }
    // The session is out of the table: whatever fails here, its end still comes, which reaps
    // the shell and closes its descriptors.
    try {
        ProcessTree::killTree(session->pid);
        removeRcDir(*session);
    } catch (const std::exception& failure) {
        dependencies_.logger.log("error", "natsrpc", "terminal session close failed, ending it all the same",
                                 {{"sessionId", session->sessionId}, {"error", failure.what()}});
    }
    asio::post(session->strand, [self = weak_from_this(), session] {
        if (const auto registry = self.lock()) registry->endSession(session);
    });
}

bool TerminalSessionRegistry::close(const std::string& sessionId) {
    SessionPtr session;
    {
        std::lock_guard guard(lock_);
        const auto found = entries_.find(sessionId);
        if (found == entries_.end()) return false;
        session = std::move(found->second);
        entries_.erase(found);
    }
    shutDown(session);
    return true;
}

void TerminalSessionRegistry::closeAll() {
    std::map<std::string, SessionPtr> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(entries_);
    }
    for (const auto& [id, session] : taken) {
        // The hang-up that the terminal's closing gives as the process ends, sent now: while a
        // thread of this process is stuck in a disk, its descriptors stay open until the kernel
        // lets that thread go, and an interactive shell ignores the tree's SIGTERM.
        ProcessTree::signalGroup(session->pid, SIGHUP);
        shutDown(session);
    }
}

// ---- Another user's session -------------------------------------------------

std::vector<TerminalSessionRegistry::SessionPtr> TerminalSessionRegistry::takeOtherUsersSessions(const std::string& userId) {
    std::vector<SessionPtr> taken;
    {
        std::lock_guard guard(lock_);
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            if (entry->second->ownerUserId == userId) {
                ++entry;
                continue;
            }
            taken.push_back(std::move(entry->second));
            entry = entries_.erase(entry);
        }
    }
    if (!taken.empty())
        dependencies_.logger.log("info", "natsrpc", "terminal sessions of another user closed", {{"sessions", taken.size()}});
    for (const auto& session : taken) shutDown(session);
    return taken;
}

asio::awaitable<void> TerminalSessionRegistry::closeOtherUsersSessions(const std::string& userId) {
    return awaitEndReports(shared_from_this(), takeOtherUsersSessions(userId));
}

bool TerminalSessionRegistry::endsReported(const std::vector<SessionPtr>& sessions) const {
    std::lock_guard guard(lock_);
    return std::all_of(sessions.begin(), sessions.end(), [](const SessionPtr& session) { return session->endReported; });
}

asio::awaitable<void> TerminalSessionRegistry::awaitEndReports(std::shared_ptr<TerminalSessionRegistry> self,
                                                               std::vector<SessionPtr> sessions) {
    // The bound is read on the clock a test can hold; the pauses between the looks are not.
    const auto until = platform::TimerClock::now() + endReportWait;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!self->endsReported(sessions) && platform::TimerClock::now() < until) {
        pause.expires_after(reapPause);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// ---- List changes ------------------------------------------------------------

void TerminalSessionRegistry::publishChange(const v1::Workspace& workspace) {
    const auto& audience = dependencies_.audience;
    std::vector<std::string> devices;
    if (audience.watchingDeviceIds) devices = audience.watchingDeviceIds(workspace);
    spawnDetached(dependencies_.executor, announceChange(weak_from_this(), workspace, std::move(devices)));
}

asio::awaitable<void> TerminalSessionRegistry::announceChange(std::weak_ptr<TerminalSessionRegistry> self,
                                                              v1::Workspace workspace, std::vector<std::string> devices) {
    std::shared_ptr<DiskWorkRunner> runner;
    if (const auto registry = self.lock()) runner = registry->dependencies_.diskWork;
    if (!runner) co_return;
    // A workspace that cannot be resolved lists nothing, never every session of the host.
    std::optional<std::string> directory;
    std::string failure;
    try {
        directory = (co_await resolveWorkspaceCwd(*runner, workspace.cwd())).string();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const auto registry = self.lock();
    if (!registry) co_return;
    v1::terminal::ListResponse response;
    if (directory) {
        for (auto& entry : registry->list(*directory)) *response.add_sessions() = std::move(entry);
    } else {
        registry->dependencies_.logger.log("debug", "natsrpc", "terminal change of an unresolvable workspace lists nothing",
                                           {{"cwd", workspace.cwd()}, {"error", failure}});
    }
    std::string payload;
    response.SerializeToString(&payload);
    co_await deliverChange(self, std::move(workspace), std::move(devices), std::move(payload));
}

asio::awaitable<void> TerminalSessionRegistry::deliverChange(std::weak_ptr<TerminalSessionRegistry> self, v1::Workspace workspace,
                                                             std::vector<std::string> devices, std::string payload) {
    const auto registry = self.lock();
    if (!registry) co_return;
    const auto& audience = registry->dependencies_.audience;
    std::set<std::string> recipients(devices.begin(), devices.end());
    const std::optional<std::string> user = audience.signedInUserId ? audience.signedInUserId() : std::nullopt;
    if (user && audience.trustedDeviceIds)
        for (auto& device : audience.trustedDeviceIds(*user)) recipients.insert(std::move(device));
    const std::string coalescingKey = std::string(listChangeItem) + ":" + workspace.cwd();
    const auto publishing = registry->dependencies_.publishing;
    for (const auto& device : recipients)
        co_await publishing->publishDeviceQueue(user.value_or(""), device, listChangeItem, payload, coalescingKey);
    if (!user) co_return;
    const auto workspaceKey = bus::BusSubjects::digestKey(audience.hostDeviceId, workspace.cwd());
    const auto subject = bus::BusSubjects::workspaceEvent(*user, workspaceKey, listChangeItem);
    co_await publishing->publishStream(*user, subject, std::move(payload), BusHeaders());
}

}  // namespace tamzil::host
