// Started command runs: streamed children (pipes read on Asio, end seen through a pidfd), their time-out a timer.
#include "Tamzil_Host/Exec/ExecRunRegistry.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/LoginShell.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "Tamzil_Host/Processes/StreamedChild.hpp"

#include <boost/asio/steady_timer.hpp>

#include <vector>

namespace tamzil::host {

namespace asio = boost::asio;

struct ExecRunRegistry::Run {
    std::shared_ptr<StreamedChild> child;
    asio::steady_timer timer;
};

namespace {

std::shared_ptr<StreamedChild> spawnShell(const asio::any_io_executor& executor, const std::string& command, const std::string& directory) {
    ChildLaunch::Request request;
    request.cwd = directory;
    request.env = childProcessEnvironment();
    request.newProcessGroup = true;
    try {
        return StreamedChild::launch(executor, ExecRunRegistry::shellPath, ExecRunRegistry::shellArguments(command), request);
    } catch (const std::system_error& failure) {
        throw std::system_error(failure.code(), std::string("cannot start ") + ExecRunRegistry::shellPath);
    }
}

}  // namespace

std::shared_ptr<ExecRunRegistry> ExecRunRegistry::make(asio::any_io_executor executor) {
    return std::shared_ptr<ExecRunRegistry>(new ExecRunRegistry(std::move(executor)));
}

void ExecRunRegistry::start(const std::string& runId, const std::string& command, const std::string& directory,
                            std::chrono::milliseconds timeout, ChunkCallback onChunk, CompletionCallback onCompletion) {
    std::shared_ptr<StreamedChild> child;
    try {
        child = spawnShell(executor_, command, directory);
    } catch (const std::system_error& failure) {
        if (onCompletion) onCompletion(1, "", failure.what());
        throw BrokerError::application(failure.what(), bus::BusErrorCode::internalError);
    }
    auto run = std::make_shared<Run>(Run{child, asio::steady_timer(child->executor(), timeout)});
    {
        std::lock_guard guard(lock_);
        running_[runId] = run;
    }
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
