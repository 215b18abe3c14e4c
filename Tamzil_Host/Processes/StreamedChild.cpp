// Reads a child's two pipes and waits on its pidfd on one strand; ends what is left of it on request.
#include "Tamzil_Host/Processes/StreamedChild.hpp"

#include "Tamzil_Host/Processes/ChildReap.hpp"
#include "Tamzil_Host/Processes/ChildStart.hpp"

#include "Platform/Processes/ProcessTable.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

// The start's answer as the launch throws it: its error, the bound's text past the bound.
void throwOnFailedStart(int startError, const std::filesystem::path& executable) {
    if (startError == ETIMEDOUT)
        throw std::system_error(startError, std::generic_category(), executable.string() + " (" + ChildStart::boundText() + ")");
    if (startError != 0) throw std::system_error(startError, std::generic_category(), executable.string());
}

}  // namespace

std::shared_ptr<StreamedChild> StreamedChild::launch(asio::any_io_executor executor, const std::filesystem::path& executable,
                                                     const std::vector<std::string>& args, const ChildLaunch::Request& request) {
    ChildLaunch launch = ChildLaunch::start(executable, args, request);
    // Until the exec, or its bound when the child's folder or program does not answer.
    throwOnFailedStart(ChildStart::awaitBlocking(launch, executor), executable);
    return adoptStarted(std::move(executor), std::move(launch));
}

asio::awaitable<std::shared_ptr<StreamedChild>> StreamedChild::launchAwaited(asio::any_io_executor executor,
                                                                             std::filesystem::path executable,
                                                                             std::vector<std::string> args,
                                                                             ChildLaunch::Request request) {
    ChildLaunch launch = ChildLaunch::start(executable, args, request);
    // On the caller's loop, which meanwhile runs other work.
    const int startError = co_await ChildStart::await(launch);
    throwOnFailedStart(startError, executable);
    co_return adoptStarted(std::move(executor), std::move(launch));
}

std::shared_ptr<StreamedChild> StreamedChild::adoptStarted(asio::any_io_executor executor, ChildLaunch launch) {
    const int pidFd = launch.takePidDescriptor();
    if (pidFd < 0) {
        const int error = errno;
        launch.sendSignal(SIGKILL);
        ::waitpid(launch.pid(), nullptr, 0);
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
    return adopt(std::move(executor), std::move(launch), pidFd);
}

std::shared_ptr<StreamedChild> StreamedChild::adopt(asio::any_io_executor executor, ChildLaunch launch, int endFd) {
    return std::shared_ptr<StreamedChild>(new StreamedChild(std::move(executor), std::move(launch), endFd));
}

StreamedChild::StreamedChild(asio::any_io_executor executor, ChildLaunch launch, int pidFd)
    : launch_(std::move(launch)), strand_(asio::make_strand(executor)),
      outputs_{asio::posix::stream_descriptor(strand_, launch_.takeStdout()), asio::posix::stream_descriptor(strand_, launch_.takeStderr())},
      exit_(strand_, pidFd), drain_(strand_) {}

StreamedChild::~StreamedChild() {
    // Never watched (or the loop stopped first): leave no zombie behind.
    std::lock_guard guard(reapMutex_);
    if (!reaped_ && ::waitpid(launch_.pid(), nullptr, WNOHANG) == 0) {
        launch_.sendSignal(SIGKILL);
        ::waitpid(launch_.pid(), nullptr, 0);
    }
}

void StreamedChild::watch(Handlers handlers) {
    asio::dispatch(strand_, [self = shared_from_this(), handlers = std::move(handlers)]() mutable {
        self->handlers_ = std::move(handlers);
        self->read(0);
        self->read(1);
        self->awaitExit();
    });
}

// The pidfd's readiness is a hint (see ChildReap): a wake while the child runs waits again, so
// the strand never blocks in a reap while the child waits for its output to be read.
void StreamedChild::awaitExit() {
    exit_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && !self->reapIfEnded()) return self->awaitExit();
        self->onExit();
    });
}

bool StreamedChild::reapIfEnded() {
    std::lock_guard guard(reapMutex_);
    const ChildReap reap = ChildReap::ifEnded(launch_.pid());
    if (!reap.ended) return false;
    reaped_ = true;
    reapedAtTicks_ = platform::bootTicksNow();
    if (reap.waitStatus) end_.recordEnd(*reap.waitStatus);
    return true;
}

void StreamedChild::read(std::size_t index) {
    outputs_[index].async_read_some(asio::buffer(buffers_[index]), [self = shared_from_this(), index](
                                                                       const boost::system::error_code& error, std::size_t count) {
        if (self->ended_) return;
        if (count > 0) {
            const std::string_view chunk(self->buffers_[index].data(), count);
            const auto& handler = index == 0 ? self->handlers_.onStdout : self->handlers_.onStderr;
            if (handler) handler(chunk);
        }
        if (!error) {
            if (index == 0 && self->holdStdout()) return;
            return self->read(index);
        }
        --self->openOutputs_;
        self->finishWhenDrained();
    });
}

bool StreamedChild::holdStdout() {
    if (exited_ || !handlers_.holdStdout) return false;
    stdoutHeld_ = handlers_.holdStdout([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        asio::post(self->strand_, [self] { self->resumeStdout(); });
    });
    return stdoutHeld_;
}

void StreamedChild::resumeStdout() {
    if (!stdoutHeld_ || ended_) return;
    stdoutHeld_ = false;
    read(0);
}

void StreamedChild::onExit() {
    int status = 0;
    pid_t waited = -1;
    {
        std::lock_guard guard(reapMutex_);
        if (!reaped_) {
            do {
                waited = ::waitpid(launch_.pid(), &status, 0);
            } while (waited < 0 && errno == EINTR);
            reaped_ = true;
            reapedAtTicks_ = platform::bootTicksNow();
        }
    }
    if (waited == launch_.pid()) end_.recordEnd(status);
    exited_ = true;
    // What is left in the pipe is bounded: read it now, whatever the handler waits for.
    resumeStdout();
    if (openOutputs_ > 0) {
        // Something else of the group may hold the pipes open: read on for a while only.
        drain_.expires_after(drainGrace);
        drain_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->openOutputs_ = 0;
                self->finishWhenDrained();
            }
        });
    }
    finishWhenDrained();
}

void StreamedChild::finishWhenDrained() {
    if (!exited_ || openOutputs_ > 0 || ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    for (auto& output : outputs_) output.close(ignored);
    exit_.close(ignored);
    drain_.cancel();
    auto onEnd = std::move(handlers_.onEnd);
    handlers_ = {};
    if (onEnd) onEnd(end_);
    cancelTimersWhenGone();
}

void StreamedChild::cancelTimersWhenGone() {
    if (isAlive()) return;
    for (const auto& timer : timers_) timer->cancel();
    timers_.clear();
}

void StreamedChild::sendSignal(int signal) {
    std::lock_guard guard(reapMutex_);
    // A group outlives its reaped leader (its id is not reused while members
    // remain); a lone child's pid may be reused once reaped.
    if (reaped_ && !launch_.leadsGroup()) return;
    launch_.sendSignal(signal);
}

bool StreamedChild::whileUnreaped(const std::function<void(pid_t)>& action) {
    std::lock_guard guard(reapMutex_);
    if (reaped_) return false;
    action(launch_.pid());
    return true;
}

bool StreamedChild::isAlive() const {
    std::lock_guard guard(reapMutex_);
    if (launch_.leadsGroup()) return ::kill(-launch_.pid(), 0) == 0;
    return !reaped_;
}

bool StreamedChild::isStartedGroupAlive() const {
    std::lock_guard guard(reapMutex_);
    return isStartedGroupAliveLocked();
}

void StreamedChild::signalStartedGroup(int signal) {
    std::lock_guard guard(reapMutex_);
    if (isStartedGroupAliveLocked()) launch_.sendSignal(signal);
}

// A start time in the reap's own clock tick still counts: pids are handed out in turn up to
// the kernel's limit, so the group's id cannot come round again within one tick.
bool StreamedChild::isStartedGroupAliveLocked() const {
    if (!launch_.leadsGroup()) return !reaped_;
    if (::kill(-launch_.pid(), 0) != 0) return false;
    if (!reaped_) return true;
    const auto members = platform::readProcessGroup(launch_.pid());
    return std::any_of(members.begin(), members.end(),
                       [this](const platform::ProcessGroupMember& member) { return member.startTicks <= reapedAtTicks_; });
}

void StreamedChild::terminate(std::chrono::milliseconds killGrace) {
    sendSignal(SIGTERM);
    after(killGrace, "kill grace", [self = shared_from_this()] {
        if (self->isAlive()) self->sendSignal(SIGKILL);
    });
}

void StreamedChild::endAfter(std::chrono::milliseconds delay, std::chrono::milliseconds killGrace, const char* delayName) {
    after(delay, delayName, [self = shared_from_this(), killGrace] {
        if (self->isAlive()) self->terminate(killGrace);
    });
}

void StreamedChild::after(std::chrono::milliseconds delay, const char* name, std::function<void()> action) {
    asio::dispatch(strand_, [self = shared_from_this(), delay, name, action = std::move(action)]() mutable {
        if (self->ended_ && !self->isAlive()) return;
        auto timer = std::make_shared<platform::Timer>(self->strand_, name, delay);
        self->timers_.push_back(timer);
        timer->async_wait([self, timer, action = std::move(action)](const boost::system::error_code& error) {
            std::erase(self->timers_, timer);
            if (!error) action();
        });
    });
}

}  // namespace tamzil::host
