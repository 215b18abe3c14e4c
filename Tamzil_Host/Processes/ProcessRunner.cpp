#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace tamzil::host {

namespace asio = boost::asio;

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

    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envTexts;
    if (options.env)
        for (const auto& [key, value] : *options.env) envTexts.push_back(key + "=" + value);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envTexts);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argvPointers.data(),
                                    options.env ? envPointers.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + executable.string());
    return pid;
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

}  // namespace

ProcessRunnerResult ProcessRunner::runBlocking(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                               const Options& options) {
    Pipe out, err;
    std::optional<Pipe> in;
    if (options.input) in.emplace();
    const pid_t pid = spawn(executable, args, options, in ? &*in : nullptr, out, err);
    out.closeWrite();
    err.closeWrite();
    std::optional<InputFeeder> feeder;
    if (in) {
        ::close(in->read);
        in->read = -1;
        feeder.emplace(*in, *options.input);
    }

    ProcessRunnerResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::array<pollfd, 3> fds{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {-1, POLLOUT, 0}}};
    std::array<std::string*, 2> sinks{&result.stdout, &result.stderr};
    int open = 2;
    while (open > 0) {
        fds[2].fd = feeder ? feeder->fd() : -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) feeder->writeSome();
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (result.timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exitCode = exitCodeOf(status);
    return result;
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
