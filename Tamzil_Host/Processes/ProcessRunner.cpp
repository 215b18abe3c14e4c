// Runs a short child process with both outputs drained together, a time-out and a bounded drain after its end.
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tamzil::host {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void closeWrite() {
        ::close(write);
        write = -1;
    }
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The host's blocked or ignored signals must not reach the child.
void resetSignals(posix_spawnattr_t& attributes, bool newProcessGroup) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, flags);
}

// Returns the pid, or the spawn's error number as a negative value.
pid_t spawn(const std::filesystem::path& executable, const std::vector<std::string>& args,
            const ProcessRunner::Options& options, Pipe* in, Pipe& out, Pipe& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in)
        posix_spawn_file_actions_adddup2(&actions, in->read, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    resetSignals(attributes, options.newProcessGroup);

    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envTexts;
    if (options.env)
        for (const auto& [key, value] : *options.env) envTexts.push_back(key + "=" + value);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envTexts);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argvPointers.data(),
                                    options.env ? envPointers.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -error;
}

// Feeds a child's standard input without blocking, and without the SIGPIPE of
// a child that stopped reading taking the host down with it.
class InputFeeder {
public:
    InputFeeder(Pipe& pipe, std::string_view bytes) : pipe_(pipe), bytes_(bytes) {
        ::fcntl(pipe_.write, F_SETFL, ::fcntl(pipe_.write, F_GETFL) | O_NONBLOCK);
        if (bytes_.empty()) pipe_.closeWrite();
    }
    int fd() const { return pipe_.write; }
    void writeSome() {
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        const ssize_t written = ::write(pipe_.write, bytes_.data(), bytes_.size());
        if (written < 0 && errno == EPIPE) {
            const timespec noWait{0, 0};
            ::sigtimedwait(&pipeSignal, nullptr, &noWait);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (written > 0) bytes_.remove_prefix(static_cast<std::size_t>(written));
        if (bytes_.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) pipe_.closeWrite();
    }

private:
    Pipe& pipe_;
    std::string_view bytes_;
};

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A descriptor that becomes readable when the child ends; -1 where the kernel has none.
int openPidDescriptor(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int milliseconds(Clock::duration span) {
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(span).count();
    return static_cast<int>(std::clamp<long long>(count, 0, 60'000));
}

// One child from spawn to reaped, with its two outputs.
class ChildWatch {
public:
    ChildWatch(pid_t pid, int stdoutFd, int stderrFd, const ProcessRunner::Options& options, InputFeeder* feeder)
        : pid_(pid), options_(options), deadline_(Clock::now() + options.timeout), pidFd_(openPidDescriptor(pid)),
          feeder_(feeder) {
        fds_[0] = {stdoutFd, POLLIN, 0};
        fds_[1] = {stderrFd, POLLIN, 0};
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
        if (!reaped_) status_ = ProcessRunner::waitUntilExitOrKill(pid_, std::chrono::milliseconds(0));
        if (status_ == -1) return std::move(result_);
        result_.exitCode = exitCodeOf(status_);
        result_.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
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
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
            endedAt_ = Clock::now();
        }
    }

    void signalChild(int signal) const {
        if (options_.newProcessGroup) ::kill(-pid_, signal);
        else ::kill(pid_, signal);
    }

    void enforceLimits() {
        if (reaped_) return;
        const auto now = Clock::now();
        if (!result_.timedOut && now > deadline_) {
            result_.timedOut = true;
            signalChild(SIGTERM);
            killAt_ = now + ProcessRunner::killGrace;
        } else if (result_.timedOut && !killed_ && now > killAt_) {
            killed_ = true;
            signalChild(SIGKILL);
        }
    }

    // How long poll may sleep: until the next limit, or a poll period when the
    // kernel gives no descriptor for the child's end.
    int nextWait() const {
        const auto now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        if (reaped_) next = endedAt_ + ProcessRunner::readerGrace;
        else if (!result_.timedOut) next = deadline_ + std::chrono::milliseconds(1);
        else if (!killed_) next = killAt_ + std::chrono::milliseconds(1);
        int wait = next == Clock::time_point::max() ? 60'000 : milliseconds(next - now);
        if (pidFd_ < 0 && !reaped_) wait = std::min(wait, 20);
        return wait;
    }

    void drain(std::size_t index, std::string& sink) {
        char buffer[65536];
        const ssize_t count = ::read(fds_[index].fd, buffer, sizeof(buffer));
        if (count > 0) sink.append(buffer, static_cast<std::size_t>(count));
        else if (count == 0 || errno != EINTR) fds_[index].fd = -1;
    }

    pid_t pid_;
    const ProcessRunner::Options& options_;
    Clock::time_point deadline_;
    Clock::time_point killAt_{};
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

ProcessRunnerResult ProcessRunner::runBlocking(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                               const Options& options) {
    Pipe out, err;
    std::optional<Pipe> in;
    if (options.input) in.emplace();
    const pid_t pid = spawn(executable, args, options, in ? &*in : nullptr, out, err);
    if (pid < 0) {
        const std::system_error failure(-pid, std::generic_category(), "cannot start " + executable.string());
        if (!options.reportStartFailure) throw failure;
        ProcessRunnerResult result;
        result.started = false;
        result.stderr = failure.what();
        return result;
    }
    out.closeWrite();
    err.closeWrite();
    std::optional<InputFeeder> feeder;
    if (in) {
        ::close(in->read);
        in->read = -1;
        feeder.emplace(*in, *options.input);
    }
    return ChildWatch(pid, out.read, err.read, options, feeder ? &*feeder : nullptr).run();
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
    const auto home = co_await asio::this_coro::executor;
    co_await asio::post(blockingPool(), asio::use_awaitable);
    std::optional<ProcessRunnerResult> result;
    std::exception_ptr failure;
    try {
        result = runBlocking(executable, args, options);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

asio::thread_pool& ProcessRunner::blockingPool() {
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace tamzil::host
