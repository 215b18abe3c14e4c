// Command runs through an interactive login zsh in a workspace directory.
#include "Tamzil_Host/Exec/ExecService.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/SystemLog/StandardOutputLine.hpp"
#include "Platform/Text/Utf8Cut.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Terminals/WorkspaceRelativeCwd.hpp"

#include <algorithm>
#include <cstdio>

namespace tamzil::host {

namespace exec = v1::exec;

ExecService::ExecService(std::shared_ptr<ExecRunRegistry> registry, std::function<void(const std::string&)> diagnostics,
                         std::shared_ptr<DiskWorkRunner> diskWork)
    : registry_(std::move(registry)),
      diagnostics_(std::move(diagnostics)),
      diskWork_(diskWork ? std::move(diskWork) : std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{})) {
    if (!diagnostics_)
        diagnostics_ = [](const std::string& line) { platform::StandardOutputLine::write(line); };
}

const BusMethodTable& ExecService::methodTable() {
    if (table_) return *table_;
    const std::weak_ptr<ExecService> weak = weak_from_this();
    auto service = [weak] {
        auto strong = weak.lock();
        if (!strong) throw BrokerError::application("exec service stopped", bus::BusErrorCode::unavailable);
        return strong;
    };
    BusMethodTable table;
    table.emplace("run", BusMethodAdapter<exec::RunRequest, exec::RunResponse>::contextAndUser(
                             [service](exec::RunRequest request, const bus::BusRequestContext& context, const std::string&) {
                                 return service()->run(std::move(request), context.waitingBytes, context.startBy);
                             }));
    table.emplace("start", BusMethodAdapter<exec::StartRequest, exec::StartResponse>::contextAndUser(
                               [service](exec::StartRequest request, const bus::BusRequestContext& context, const std::string&) {
                                   return service()->start(std::move(request), context.startBy);
                               }));
    table.emplace("cancel", BusMethodAdapter<exec::CancelRequest, exec::CancelRequest>::emptyReply(
                                [service](exec::CancelRequest request) { return service()->registry().cancel(request.run_id()); }));
    table_ = std::move(table);
    return *table_;
}

boost::asio::awaitable<exec::RunResponse> ExecService::run(exec::RunRequest request,
                                                           std::shared_ptr<bus::WaitingBytesBudget> waitingBytes,
                                                           WorkStartBy startBy) {
    const std::shared_ptr<DiskWorkRunner> runner = diskWork_;
    const auto directory = co_await resolveRelativeCwd(*runner, request.workspace().cwd(), request.cwd(), startBy);
    const auto started = std::chrono::steady_clock::now();
    const std::size_t outputLimit = runOutputLimit(request.command().size());
    ProcessRunner::Options options;
    options.cwd = directory;
    options.env = childProcessEnvironment();
    options.timeout = std::chrono::milliseconds(runTimeoutMs(request.timeout_ms()));
    options.reportStartFailure = true;
    options.newProcessGroup = true;
    // One byte past the limit, kept to learn that an output passed it, is taken off below.
    options.outputLimit = outputLimit + 1;
    // The outputs are charged as they come. Past the waiting calls' budget the run keeps no more
    // of them, holding what it kept, and goes on to its end: a call refused while its command
    // still runs would be tried again, its side effects twice.
    const auto gathered = std::make_shared<bus::WaitingBytesCharge>(std::move(waitingBytes));
    options.makeRoom = [gathered, diagnostics = diagnostics_](std::string& sink, std::size_t more, std::size_t besides) {
        try {
            gathered->makeRoom(sink, more, besides);
            return true;
        } catch (const bus::BusError&) {
            // Asked no more once refused: said once a run.
            diagnostics(outputCutLine);
            return false;
        }
    };
    auto arguments = ExecRunRegistry::shellArguments(request.command());
    auto result = co_await ProcessRunner::run(ExecRunRegistry::shellPath, std::move(arguments), std::move(options));
    if (result.timedOut) throw BrokerError::application("command timed out", bus::BusErrorCode::timeout);
    const bool stdoutPassed = keepWithinLimit(result.stdout, outputLimit, result.outOfRoom);
    const bool stderrPassed = keepWithinLimit(result.stderr, outputLimit, result.outOfRoom);
    if (stdoutPassed || stderrPassed) {
        const char* outputs = !stderrPassed ? "stdout" : !stdoutPassed ? "stderr" : "stdout and stderr each";
        sayOutputCut(result.stderr, replyCutText(outputs, outputLimit));
    }
    if (result.outOfRoom) sayOutputCut(result.stderr, outputCutText);
    exec::RunResponse response;
    response.set_command(request.command());
    response.set_exit_code(result.terminationStatus());
    response.set_stdout(result.stdoutText().value_or(""));
    response.set_stderr(result.stderrText().value_or(""));
    response.set_output(response.stdout() + response.stderr());
    response.set_duration_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // The reply budget counts the reply from here: the charge goes back as the run is answered,
    // not when the run's last handler lets go of it.
    gathered->hold(0);
    co_return response;
}

bool ExecService::keepWithinLimit(std::string& output, std::size_t limit, bool outOfRoom) {
    if (output.size() > limit) {
        // The byte after the cut is there: the cut steps back to the start of the character it splits.
        output.resize(platform::Utf8Cut::toBytes(output, limit).size());
        return true;
    }
    // Cut by the budget, an output ends wherever its last piece did.
    if (outOfRoom) platform::Utf8Cut::dropCutCharacter(output, output.size());
    return false;
}

void ExecService::sayOutputCut(std::string& stderrText, std::string_view line) {
    if (!stderrText.empty() && !stderrText.ends_with('\n')) stderrText += '\n';
    stderrText += line;
    stderrText += '\n';
}

std::string ExecService::replyCutText(std::string_view outputs, std::size_t keptBytes) {
    return "[output cut: a reply keeps at most " + std::to_string(keptBytes) + " bytes of " + std::string(outputs) + "]";
}

std::int32_t ExecService::runTimeoutMs(std::int32_t requested) {
    return requested > 0 ? std::min(requested, defaultStartTimeoutMs) : defaultRunTimeoutMs;
}

std::size_t ExecService::runOutputLimit(std::size_t commandBytes) {
    const std::size_t taken = std::min(bus::BusRpcServer::replyLimit, commandBytes + runReplyFraming);
    // stdout and stderr each appear twice: on their own and inside `output`.
    return (bus::BusRpcServer::replyLimit - taken) / 4;
}

std::int32_t ExecService::startTimeoutMs(std::int32_t requested) {
    return requested >= 1 && requested < defaultStartTimeoutMs ? requested : defaultStartTimeoutMs;
}

boost::asio::awaitable<exec::StartResponse> ExecService::start(exec::StartRequest request, WorkStartBy startBy) {
    const std::shared_ptr<DiskWorkRunner> runner = diskWork_;
    auto checking = resolveRelativeCwd(*runner, request.workspace().cwd(), request.cwd(), startBy);
    const auto directory = co_await std::move(checking);
    const auto runId = platform::SecureRandom::uuidUppercase();
    const std::weak_ptr<ExecService> weak = weak_from_this();
    auto starting = registry_->start(runId, request.command(), directory.string(),
                                     std::chrono::milliseconds(startTimeoutMs(request.timeout_ms())),
                                     [](const std::string&, const std::string&) {},
                                     [weak, runId](std::int32_t exitCode, const std::string& signal, const std::string& error) {
                                         if (const auto service = weak.lock()) service->logRunEnd(runId, exitCode, signal, error);
                                     });
    co_await std::move(starting);
    exec::StartResponse response;
    response.set_run_id(runId);
    co_return response;
}

void ExecService::logRunEnd(const std::string& runId, std::int32_t exitCode, const std::string&, const std::string& error) {
    if (!error.empty()) diagnostics_("[ExecService] run " + runId + " failed: " + error);
    else diagnostics_("[ExecService] run " + runId + " exited code=" + std::to_string(exitCode));
}

}  // namespace tamzil::host
