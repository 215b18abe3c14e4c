// RipgrepLineRun: one rg run whose standard output is handed on line by line as it is read.
#pragma once

#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::project {

class RipgrepLineRun {
public:
    // The name of the time-out's wait on the timer clock, for a test that holds it.
    static constexpr const char* timeoutWaitName = "ripgrep time-out";

    // Takes one output line without its ending (a line feed, or the NUL of a `-0` listing);
    // returns false when it wants no more (the rest of the output is then read and dropped).
    using LineHandler = std::function<bool(std::string_view line)>;

    // How rg is started in `root`: the host's environment, the null device as standard input.
    static host::ChildLaunch::Request launchRequest(const std::string& root);

    // Runs rg in `root` with standard input on the null device, its output read
    // on a strand of `executor`. The run ends only when rg does: a child still
    // running at the time-out gets SIGTERM and, after the runner's kill grace,
    // SIGKILL. The result carries standard error, the status and `timedOut`,
    // not standard output. Throws std::system_error when rg cannot be started. `lineEnd` is
    // what ends a line: '\0' for a listing of names, which may hold line feeds themselves.
    static boost::asio::awaitable<host::ProcessRunnerResult> run(boost::asio::any_io_executor executor,
                                                                 std::filesystem::path rg, std::vector<std::string> args,
                                                                 std::string root, std::chrono::milliseconds timeout,
                                                                 LineHandler onLine, char lineEnd = '\n');
};

}  // namespace tamzil::project
