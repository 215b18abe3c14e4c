// Started command runs: streamed children (pipes read on Asio, end seen through a pidfd), their time-out a timer.
#include "Tamzil_Host/Exec/ExecRunRegistry.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/LoginShell.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "Tamzil_Host/Processes/StreamedChild.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tamzil::host {

namespace asio = boost::asio;

struct ExecRunRegistry::Run {
    std::shared_ptr<StreamedChild> child;
    asio::steady_timer timer;
};

namespace {

asio::awaitable<std::shared_ptr<StreamedChild>> spawnShell(asio::any_io_executor executor, std::string command,
                                                           std::string directory) {
    ChildLaunch::Request request;
    request.cwd = std::move(directory);
    request.env = childProcessEnvironment();
    request.newProcessGroup = true;
    auto arguments = ExecRunRegistry::shellArguments(command);
    try {
        auto launching = StreamedChild::launchAwaited(std::move(executor), ExecRunRegistry::shellPath, std::move(arguments),
                                                      std::move(request));
        co_return co_await std::move(launching);
    } catch (const std::system_error& failure) {
        throw std::system_error(failure.code(), std::string("cannot start ") + ExecRunRegistry::shellPath);
    }
}

}  // namespace

std::shared_ptr<ExecRunRegistry> ExecRunRegistry::make(asio::any_io_executor executor) {
    return std::shared_ptr<ExecRunRegistry>(new ExecRunRegistry(std::move(executor)));
}

asio::awaitable<void> ExecRunRegistry::start(std::string runId, std::string command, std::string directory,
                                             std::chrono::milliseconds timeout, ChunkCallback onChunk, CompletionCallback onCompletion) {
    // Held while the start is awaited: the registry may be let go of meanwhile.
    const auto self = shared_from_this();
    std::shared_ptr<StreamedChild> child;
    std::string failure;
    try {
        auto spawning = spawnShell(executor_, std::move(command), std::move(directory));
        child = co_await std::move(spawning);
    } catch (const std::system_error& error) {
        failure = error.what();
    }
    if (!child) {
        if (onCompletion) onCompletion(1, "", failure);
        throw BrokerError::application(failure, bus::BusErrorCode::internalError);
    }
    auto run = std::make_shared<Run>(Run{child, asio::steady_timer(child->executor(), timeout)});
    bool endingAll = false;
    {
        std::lock_guard guard(lock_);
        endingAll = endingAll_;
        if (!endingAll) running_[runId] = run;
    }
    // Started while the host quits: ended as the others were, its end reported as it comes.
    if (endingAll) child->whileUnreaped([](pid_t pid) { ProcessTree::endGroup(pid); });
    // On the child's strand, with its end: the end cancels the time-out.
    const std::weak_ptr<ExecRunRegistry> weak = weak_from_this();
    run->timer.async_wait([weak, runId](const boost::system::error_code& error) {
        if (error) return;
        if (const auto registry = weak.lock()) registry->cancel(runId);
    });
    auto chunks = std::make_shared<ChunkCallback>(std::move(onChunk));
    StreamedChild::Handlers handlers;
    handlers.onStdout = [chunks](std::string_view bytes) {
        if (*chunks) (*chunks)("stdout", std::string(bytes));
    };
    handlers.onStderr = [chunks](std::string_view bytes) {
        if (*chunks) (*chunks)("stderr", std::string(bytes));
    };
    handlers.onEnd = [weak, run, runId, onCompletion = std::move(onCompletion)](const ProcessRunnerResult& end) {
        if (const auto registry = weak.lock()) registry->forget(runId, run);
        run->timer.cancel();
        std::int32_t exitCode = -1;
        std::string signal;
        if (end.signal != 0) signal = "SIG" + std::to_string(end.signal);
        else exitCode = end.exitCode;
        if (onCompletion) onCompletion(exitCode, signal, "");
    };
    child->watch(std::move(handlers));
}

void ExecRunRegistry::forget(const std::string& runId, const std::shared_ptr<Run>& run) {
    std::lock_guard guard(lock_);
    const auto found = running_.find(runId);
    if (found != running_.end() && found->second == run) running_.erase(found);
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
    run->child->whileUnreaped([](pid_t pid) { ProcessTree::endGroup(pid); });
    return true;
}

void ExecRunRegistry::endAll() {
    std::map<std::string, std::shared_ptr<Run>> runs;
    {
        std::lock_guard guard(lock_);
        endingAll_ = true;
        runs.swap(running_);
    }
    for (const auto& [runId, run] : runs) run->child->whileUnreaped([](pid_t pid) { ProcessTree::endGroup(pid); });
}

std::vector<std::string> ExecRunRegistry::shellArguments(const std::string& command) {
    return LoginShell::arguments(command);
}

bool ExecRunRegistry::isRegistered(const std::string& runId) const {
    std::lock_guard guard(lock_);
    return running_.count(runId) != 0;
}

}  // namespace tamzil::host
