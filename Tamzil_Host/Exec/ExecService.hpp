// The "exec" bus family: run a command line to its end, start one in the background, cancel it.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/Exec/ExecRunRegistry.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tamzil/v1/exec/exec.pb.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

class ExecService : public std::enable_shared_from_this<ExecService> {
public:
    static constexpr std::int32_t defaultRunTimeoutMs = 30'000;
    static constexpr std::int32_t defaultStartTimeoutMs = 600'000;
    // Room in a run's reply for the field tags, lengths, exit code and duration, and the cut lines.
    static constexpr std::size_t runReplyFraming = 1'024;
    // The line that ends a run's stderr when the waiting calls' budget cut its outputs.
    static constexpr const char* outputCutText = "[output cut: the host's waiting calls hold too many bytes]";
    // The line that ends a run's stderr when an output passed what one reply carries (runOutputLimit):
    // how many bytes it kept at most, and of which outputs ("stdout", "stderr", "stdout and stderr each").
    static std::string replyCutText(std::string_view outputs, std::size_t keptBytes);
    // Said to diagnostics as such a run's outputs are cut; the run goes on to its end.
    static constexpr const char* outputCutLine =
        "[ExecService] run output cut: the host's waiting calls hold too many bytes; the command runs on to its end";

    // diagnostics: where "[ExecService] ..." lines go (standard output when empty).
    // diskWork: where a run's and a start's workspace check (a stat) runs within its bound; one of its own when none is given.
    ExecService(std::shared_ptr<ExecRunRegistry> registry, std::function<void(const std::string&)> diagnostics = {},
                std::shared_ptr<DiskWorkRunner> diskWork = nullptr);

    const BusMethodTable& methodTable();

    // The outputs gathered are charged to waitingBytes (none: uncharged); past it the run keeps no
    // more of them and is answered at its end with what it kept, its stderr ending in outputCutText.
    // An output past runOutputLimit is answered with its start, its stderr ending in replyCutText.
    boost::asio::awaitable<v1::exec::RunResponse> run(v1::exec::RunRequest request,
                                                      std::shared_ptr<bus::WaitingBytesBudget> waitingBytes = nullptr,
                                                      WorkStartBy startBy = std::nullopt);
    // The workspace check runs on the runner within its bound, as a run's does.
    boost::asio::awaitable<v1::exec::StartResponse> start(v1::exec::StartRequest request, WorkStartBy startBy = std::nullopt);
    void logRunEnd(const std::string& runId, std::int32_t exitCode, const std::string& signal, const std::string& error);

    static std::int32_t startTimeoutMs(std::int32_t requested);
    // A run's time limit: the default for 0 or less, held to a started run's ceiling above it.
    static std::int32_t runTimeoutMs(std::int32_t requested);
    // What a run keeps of each output: both, their joined copy and the command fit in one bus reply.
    static std::size_t runOutputLimit(std::size_t commandBytes);
    ExecRunRegistry& registry() { return *registry_; }

private:
    // Cuts an output gathered with one byte past the limit to the limit; true when it passed it.
    static bool keepWithinLimit(std::string& output, std::size_t limit, bool outOfRoom);
    static void sayOutputCut(std::string& stderrText, std::string_view line);

    std::shared_ptr<ExecRunRegistry> registry_;
    std::function<void(const std::string&)> diagnostics_;
    std::shared_ptr<DiskWorkRunner> diskWork_;
    std::optional<BusMethodTable> table_;
};

}  // namespace tamzil::host
