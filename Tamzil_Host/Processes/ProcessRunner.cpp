// Runs a child process with both outputs drained together, a time-out and a bounded drain after its end.
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Platform/Threads/UnfilteredThreads.hpp"
#include "Tamzil_Host/Processes/AwaitedChildRun.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ChildStart.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tamzil::host {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// The time-out and the kill grace run on the clock a test can hold; the drain after the end does not.
using LimitClock = platform::TimerClock;

namespace {

// Feeds a child's standard input without blocking; owns the pipe's write end.
class InputFeeder {
public:
    InputFeeder(int fd, std::string_view bytes) : fd_(fd), bytes_(bytes) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        if (bytes_.empty()) close();
    }
    ~InputFeeder() { close(); }
    InputFeeder(const InputFeeder&) = delete;
    InputFeeder& operator=(const InputFeeder&) = delete;

    int fd() const { return fd_; }
    void writeSome() {
        const long written = writeWithoutPipeSignal(fd_, bytes_);
        if (written > 0) bytes_.remove_prefix(static_cast<std::size_t>(written));
        if (bytes_.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) close();
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
    std::string_view bytes_;
};

int milliseconds(Clock::duration span) {
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(span).count();
    return static_cast<int>(std::clamp<long long>(count, 0, 60'000));
}

// One child from spawn to reaped, with its two outputs, watched by a blocked thread.
class ChildWatch {
public:
    ChildWatch(const ChildLaunch& launch, const ProcessRunner::Options& options, InputFeeder* feeder)
        : launch_(launch), deadline_(LimitClock::now() + options.timeout), outputLimit_(options.outputLimit),
          pidFd_(openPidDescriptor(launch.pid())),
          feeder_(feeder) {
        LimitClock::noteWait(ProcessRunner::timeoutWaitName, deadline_);
        fds_[0] = {launch.stdoutFd(), POLLIN, 0};
        fds_[1] = {launch.stderrFd(), POLLIN, 0};
        fds_[2] = {pidFd_, POLLIN, 0};
        fds_[3] = {-1, POLLOUT, 0};
    }
    ~ChildWatch() {
        if (pidFd_ >= 0) ::close(pidFd_);
    }

    ProcessRunnerResult run() {
        std::array<std::string*, 2> sinks{&result_.stdout, &result_.stderr};
        tryReap();
        while (!finished()) {
            enforceLimits();
            fds_[3].fd = feeder_ && !reaped_ ? feeder_->fd() : -1;
            const int ready = ::poll(fds_.data(), fds_.size(), nextWait());
            if (ready < 0 && errno != EINTR) break;
            if (fds_[3].fd >= 0 && fds_[3].revents != 0) feeder_->writeSome();
            for (std::size_t i = 0; i < 2; ++i)
                if (fds_[i].fd >= 0 && fds_[i].revents != 0) drain(i, *sinks[i]);
            if (fds_[2].fd >= 0 && fds_[2].revents != 0) fds_[2].fd = -1;
            tryReap();
        }
        if (!reaped_) status_ = ProcessRunner::waitUntilExitOrKill(launch_.pid(), std::chrono::milliseconds(0));
        if (status_ != -1) result_.recordEnd(status_);
        return std::move(result_);
    }

private:
    bool finished() const {
        const bool outputsDone = fds_[0].fd < 0 && fds_[1].fd < 0;
        return reaped_ && (outputsDone || Clock::now() >= endedAt_ + ProcessRunner::readerGrace);
    }

    void tryReap() {
        if (reaped_) return;
        int status = 0;
        if (::waitpid(launch_.pid(), &status, WNOHANG) == launch_.pid()) {
            reaped_ = true;
            status_ = status;
            endedAt_ = Clock::now();
        }
    }

    void enforceLimits() {
        if (reaped_) return;
        const auto now = LimitClock::now();
        if (!result_.timedOut && now > deadline_) {
            result_.timedOut = true;
            launch_.sendSignal(SIGTERM);
            killAt_ = now + ProcessRunner::killGrace;
            LimitClock::noteWait(ProcessRunner::killGraceWaitName, killAt_);
        } else if (result_.timedOut && !killed_ && now > killAt_) {
            killed_ = true;
            launch_.sendSignal(SIGKILL);
        }
    }

    // How long poll may sleep: until the next limit, or a poll period when the
    // kernel gives no descriptor for the child's end. While a test holds the
    // clock, a limit is looked at every few milliseconds.
    int nextWait() const {
        if (reaped_) return milliseconds(endedAt_ + ProcessRunner::readerGrace - Clock::now());
        int wait = 60'000;
        if (!result_.timedOut) wait = untilLimit(deadline_);
        else if (!killed_) wait = untilLimit(killAt_);
        if (pidFd_ < 0) wait = std::min(wait, 20);
        return wait;
    }

    static int untilLimit(LimitClock::time_point limit) {
        return milliseconds(platform::TimerClockWaitTraits::to_wait_duration(limit + std::chrono::milliseconds(1)));
    }

    void drain(std::size_t index, std::string& sink) {
        char buffer[65536];
        const ssize_t count = ::read(fds_[index].fd, buffer, sizeof(buffer));
        if (count > 0) ProcessRunner::appendWithinLimit(sink, buffer, static_cast<std::size_t>(count), outputLimit_);
        else if (count == 0 || errno != EINTR) fds_[index].fd = -1;
    }

    const ChildLaunch& launch_;
    LimitClock::time_point deadline_;
    std::size_t outputLimit_;
    LimitClock::time_point killAt_{};
    Clock::time_point endedAt_{};
    int pidFd_;
    InputFeeder* feeder_;
    std::array<pollfd, 4> fds_{};
    ProcessRunnerResult result_;
    bool reaped_ = false;
    bool killed_ = false;
    int status_ = 0;
};

std::optional<std::string> validText(const std::string& bytes) {
    if (!platform::UnicodeText::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

ChildLaunch::Request launchRequest(const ProcessRunner::Options& options) {
    return {options.cwd, options.env, options.input.has_value(), options.newProcessGroup};
}

// The result of a program that could not be started, or the exception when the caller wants one.
ProcessRunnerResult startFailure(const std::filesystem::path& executable, int error, const ProcessRunner::Options& options) {
    const std::string what = "cannot start " + executable.string();
    const std::system_error failure =
        error == ETIMEDOUT ? std::system_error(error, std::generic_category(), what + " (" + ChildStart::boundText() + ")")
                           : std::system_error(error, std::generic_category(), what);
    if (!options.reportStartFailure) throw failure;
    ProcessRunnerResult result;
    result.started = false;
    result.stderr = failure.what();
    return result;
}

ProcessRunnerResult watchBlocking(ChildLaunch& launch, const ProcessRunner::Options& options) {
    std::optional<InputFeeder> feeder;
    if (options.input) feeder.emplace(launch.takeStdin(), *options.input);
    return ChildWatch(launch, options, feeder ? &*feeder : nullptr).run();
}

// Launches on the strand it runs on and awaits the end there.
asio::awaitable<ProcessRunnerResult> launchAndAwaitEnd(std::filesystem::path executable, std::vector<std::string> args,
                                                      ProcessRunner::Options options) {
    // A caller that gave up before the spawn starts nothing; one that gives up later ends the
    // child as its time-out does (AwaitedChildRun::watch), between here and there nothing waits.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted, "child process run");
    ChildLaunch launch = ChildLaunch::start(executable, args, launchRequest(options));
    // Its folder and its exec on the loop's time, not a thread's: a disk that does not answer
    // holds this start to its bound and nothing else.
    const bool spawned = launch.started();
    const int startError = co_await ChildStart::await(launch);
    // Given up while the child started: it has ended as a cancelled run's does.
    if (spawned && startError == ECANCELED) throw boost::system::system_error(asio::error::operation_aborted, "child process run");
    if (startError != 0) co_return startFailure(executable, startError, options);
    const int pidFd = launch.takePidDescriptor();
    if (pidFd < 0) {
        // A kernel without pidfds: a blocked thread of the blocking pool watches, to the time-out.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        auto watch = [launch = std::move(launch), options = std::move(options)]() mutable {
            return watchBlocking(launch, options);
        };
        ProcessRunnerResult watched = co_await awaitPoolWork(ProcessRunner::blockingPool(), std::move(watch));
        co_return watched;
    }
    ProcessRunnerResult result = co_await AwaitedChildRun::watch(std::move(launch), pidFd, std::move(options));
    co_return result;
}

}  // namespace

std::optional<std::string> ProcessRunnerResult::stdoutText() const {
    if (!started) return std::nullopt;
    return validText(stdout);
}

std::optional<std::string> ProcessRunnerResult::stderrText() const {
    return validText(stderr);
}

int ProcessRunnerResult::terminationStatus() const {
    if (!started) return -1;
    return signal != 0 ? signal : exitCode;
}

void ProcessRunnerResult::recordEnd(int waitStatus) {
    if (WIFEXITED(waitStatus)) exitCode = WEXITSTATUS(waitStatus);
    else if (WIFSIGNALED(waitStatus)) exitCode = 128 + WTERMSIG(waitStatus);
    else exitCode = -1;
    signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
}

ProcessRunnerResult ProcessRunner::runBlocking(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                               const Options& options) {
    ChildLaunch launch = ChildLaunch::start(executable, args, launchRequest(options));
    const int startError = ChildStart::awaitBlocking(launch, blockingPool().get_executor());
    if (startError != 0) return startFailure(executable, startError, options);
    return watchBlocking(launch, options);
}

int ProcessRunner::waitUntilExitOrKill(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (true) {
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) return status;
        if (waited < 0 && errno != EINTR) return -1;
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

asio::awaitable<ProcessRunnerResult> ProcessRunner::run(std::filesystem::path executable, std::vector<std::string> args,
                                                       Options options) {
    // A strand of the caller's own loop: the run's handlers and its hand-back stay on that
    // loop, so no other thread still holds it when the caller's loop ends.
    const auto executor = co_await asio::this_coro::executor;
    auto watched = launchAndAwaitEnd(std::move(executable), std::move(args), std::move(options));
    ProcessRunnerResult result = co_await bus::runOn(asio::make_strand(executor), std::move(watched));
    co_return result;
}

asio::thread_pool& ProcessRunner::blockingPool() {
    // It still carries disk work of its callers: made without the disk call filter, whichever
    // thread (a loop) first asks for it.
    static auto* pool = platform::UnfilteredThreads::construct([] { return new asio::thread_pool(4); });
    return *pool;
}

}  // namespace tamzil::host
