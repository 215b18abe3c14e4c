#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

struct ProcessRunnerResult {
    std::string stdout;
    std::string stderr;
    int exitCode = -1;  // the exit status, or 128 + the signal that ended it
    bool timedOut = false;
};

// The one way to run a short child process: standard input is the null
// device (or the given bytes), both outputs are collected, and a child still running at the
// time-out is killed with SIGKILL.
class ProcessRunner {
public:
    struct Options {
        std::optional<std::filesystem::path> cwd;
        // The whole environment of the child; the host's own when absent.
        std::optional<std::map<std::string, std::string>> env;
        std::chrono::milliseconds timeout{30'000};
        // Bytes written to the child's standard input, which is closed after
        // them; the null device when absent.
        std::optional<std::string> input{};
    };

    // Blocks the calling thread; never call it on an I/O thread. Throws
    // std::system_error when the program cannot be started.
    static ProcessRunnerResult runBlocking(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                           const Options& options);

    // Runs on the blocking-work pool and resumes on the caller's executor.
    static boost::asio::awaitable<ProcessRunnerResult> run(std::filesystem::path executable, std::vector<std::string> args,
                                                           Options options);

    // The pool that child-process waits run on, away from the I/O threads.
    static boost::asio::thread_pool& blockingPool();
};

}  // namespace tamzil::host
