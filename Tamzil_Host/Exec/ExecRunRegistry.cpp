// Started command runs: their pipes read on Asio, their end seen through a pidfd, their time-out a timer.
#include "Tamzil_Host/Exec/ExecRunRegistry.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <vector>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tamzil::host {

namespace asio = boost::asio;

struct ExecRunRegistry::Run {
    explicit Run(asio::any_io_executor executor)
        : strand(asio::make_strand(executor)), stdoutPipe(strand), stderrPipe(strand), exit(strand), timer(strand) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor stdoutPipe;
    asio::posix::stream_descriptor stderrPipe;
    asio::posix::stream_descriptor exit;
    asio::steady_timer timer;
    pid_t pid = -1;
    ChunkCallback onChunk;
    CompletionCallback onCompletion;
    std::mutex reapMutex;  // held while the pid is signalled or reaped
    bool reaped = false;
};

namespace {

struct SpawnedRun {
    pid_t pid = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

SpawnedRun spawnShell(const std::string& command, const std::string& directory) {
    ChildLaunch::Request request;
    request.cwd = directory;
    request.env = childProcessEnvironment();
    request.newProcessGroup = true;
    ChildLaunch launch = ChildLaunch::start(ExecRunRegistry::shellPath, ExecRunRegistry::shellArguments(command), request);
    if (!launch.started())
        throw std::system_error(launch.error(), std::generic_category(), std::string("cannot start ") + ExecRunRegistry::shellPath);
    return {launch.pid(), launch.takeStdout(), launch.takeStderr()};
}

// Reads a pipe until it ends, handing each chunk on.
void readPipe(const std::shared_ptr<ExecRunRegistry::ChunkCallback>& onChunk, asio::posix::stream_descriptor& pipe,
              const char* stream, std::shared_ptr<void> keepAlive) {
    auto buffer = std::make_shared<std::array<char, 65'536>>();
    pipe.async_read_some(asio::buffer(*buffer), [onChunk, &pipe, stream, buffer, keepAlive](
                                                    const boost::system::error_code& error, std::size_t count) {
        if (count > 0 && *onChunk) (*onChunk)(stream, std::string(buffer->data(), count));
        if (!error) readPipe(onChunk, pipe, stream, keepAlive);
    });
}

}  // namespace

std::shared_ptr<ExecRunRegistry> ExecRunRegistry::make(asio::any_io_executor executor) {
    return std::shared_ptr<ExecRunRegistry>(new ExecRunRegistry(std::move(executor)));
}

void ExecRunRegistry::start(const std::string& runId, const std::string& command, const std::string& directory,
                            std::chrono::milliseconds timeout, ChunkCallback onChunk, CompletionCallback onCompletion) {
    SpawnedRun spawned;
    try {
        spawned = spawnShell(command, directory);
    } catch (const std::system_error& failure) {
        if (onCompletion) onCompletion(1, "", failure.what());
        throw BrokerError::application(failure.what(), bus::BusErrorCode::internalError);
    }
    auto run = std::make_shared<Run>(executor_);
    run->pid = spawned.pid;
    run->onCompletion = std::move(onCompletion);
    run->stdoutPipe.assign(spawned.stdoutFd);
    run->stderrPipe.assign(spawned.stderrFd);
    const int pidFd = openPidDescriptor(spawned.pid);
    {
        std::lock_guard guard(lock_);
        running_[runId] = run;
    }
    auto chunks = std::make_shared<ChunkCallback>(std::move(onChunk));
    asio::dispatch(run->strand, [self = shared_from_this(), run, runId, chunks, pidFd, timeout] {
        readPipe(chunks, run->stdoutPipe, "stdout", run);
        readPipe(chunks, run->stderrPipe, "stderr", run);
        const std::weak_ptr<ExecRunRegistry> weak = self;
        run->timer.expires_after(timeout);
        run->timer.async_wait([weak, runId](const boost::system::error_code& error) {
            if (error) return;
            if (const auto registry = weak.lock()) registry->cancel(runId);
        });
        if (pidFd < 0) {
            // No pidfd: a blocking wait on the child-wait pool.
            std::thread([weak, run, runId] {
                if (const auto registry = weak.lock()) registry->finish(runId, run);
            }).detach();
            return;
        }
        run->exit.assign(pidFd);
        run->exit.async_wait(asio::posix::descriptor_base::wait_read, [weak, run, runId](const boost::system::error_code&) {
            if (const auto registry = weak.lock()) registry->finish(runId, run);
        });
    });
}

void ExecRunRegistry::finish(const std::string& runId, const std::shared_ptr<Run>& run) {
    {
        std::lock_guard guard(lock_);
        const auto found = running_.find(runId);
        if (found != running_.end() && found->second == run) running_.erase(found);
    }
    int status = 0;
    {
        std::lock_guard reaping(run->reapMutex);
        while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {}
        run->reaped = true;
    }
    asio::post(run->strand, [run] {
        boost::system::error_code ignored;
        run->stdoutPipe.close(ignored);
        run->stderrPipe.close(ignored);
        run->exit.close(ignored);
        run->timer.cancel();
    });
    std::int32_t exitCode = -1;
    std::string signal;
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) signal = "SIG" + std::to_string(WTERMSIG(status));
    if (run->onCompletion) run->onCompletion(exitCode, signal, "");
}

bool ExecRunRegistry::cancel(const std::string& runId) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(lock_);
        const auto found = running_.find(runId);
        if (found == running_.end()) return false;
        run = std::move(found->second);
        running_.erase(found);
    }
    std::lock_guard reaping(run->reapMutex);
    if (!run->reaped) ProcessTree::endGroup(run->pid);
    return true;
}

std::vector<std::string> ExecRunRegistry::shellArguments(const std::string& command) {
    return {"-l", "-i", "-c", command};
}

bool ExecRunRegistry::isRegistered(const std::string& runId) const {
    std::lock_guard guard(lock_);
    return running_.count(runId) != 0;
}

}  // namespace tamzil::host
