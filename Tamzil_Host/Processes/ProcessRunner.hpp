// Child processes with collected outputs and a time-out, run off the I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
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
    // False when the program could not be started (only with reportStartFailure:
    // stderr then holds the reason and exitCode is -1).
    bool started = true;
    int signal = 0;  // the signal that ended the child, 0 when it exited
    // The caller's room for the outputs ran out (Options::makeRoom): the outputs hold what was
    // kept until then, and the rest was read and dropped while the child ran on to its end.
    bool outOfRoom = false;

    // The outputs as UTF-8 text, nullopt when they are not valid UTF-8 (stdout
    // also when the child could not be started).
    std::optional<std::string> stdoutText() const;
    std::optional<std::string> stderrText() const;
    // The status as the callers of a command run see it: the exit code, the
    // signal number for a child ended by a signal, -1 when it never started.
    int terminationStatus() const;

    // Takes the exit code and signal from a wait status.
    void recordEnd(int waitStatus);
};

// The one way to run a child process to its end: standard input is the null
// device (or the given bytes), both outputs are collected, and a child still running at the
// time-out is sent SIGTERM and, 1 s later, SIGKILL.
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
        // Report a program that cannot be started inside the result instead of throwing.
        bool reportStartFailure = false;
        // Start the child as the leader of a new process group and send the
        // time-out's signals to the whole group.
        bool newProcessGroup = false;
        // Each output keeps at most this many bytes; the rest is read and dropped. The cut may
        // split a UTF-8 character, which platform::Utf8Cut::dropCutCharacter takes off.
        std::size_t outputLimit = std::numeric_limits<std::size_t>::max();
        // The awaited run only: asked before more bytes are kept in an output (the sink, how many
        // more, and what the run holds besides: the other output and its read buffers), so that
        // the caller can charge them; false keeps no more of either output and sets outOfRoom,
        // the child left to end as it would: ended early, it would still have done part of its work.
        std::function<bool(std::string& sink, std::size_t more, std::size_t besides)> makeRoom;
    };

    // Appends what fits under the limit.
    static void appendWithinLimit(std::string& sink, const char* bytes, std::size_t count, std::size_t limit) {
        if (sink.size() < limit) sink.append(bytes, std::min(count, limit - sink.size()));
    }

    // After the child has ended, its outputs are read for at most this long: a
    // background grandchild that keeps the pipes open cannot hold the call.
    static constexpr std::chrono::milliseconds readerGrace{2'000};
    static constexpr std::chrono::milliseconds killGrace{1'000};
    // The names of the two waits on the timer clock, for a test that holds it.
    static constexpr const char* timeoutWaitName = "process time-out";
    static constexpr const char* killGraceWaitName = "process kill grace";

    // Blocks the calling thread; never call it on an I/O thread. Throws
    // std::system_error when the program cannot be started (unless
    // reportStartFailure is set).
    static ProcessRunnerResult runBlocking(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                           const Options& options);

    // Awaits the child's end through its pidfd and reads its outputs as they
    // come, on a strand of the caller's executor: no thread waits for it, so a
    // run of minutes costs the short work nothing. The caller's cancellation
    // ends the child as the time-out does (SIGTERM, SIGKILL a grace later);
    // once it is reaped the run throws operation_aborted.
    static boost::asio::awaitable<ProcessRunnerResult> run(std::filesystem::path executable, std::vector<std::string> args,
                                                           Options options);

    // Waits until the launched child has ended, sending it SIGKILL once the
    // timeout has passed, and returns its wait status. Blocks; -1 when the
    // child cannot be waited for (not ours, or already reaped).
    static int waitUntilExitOrKill(pid_t pid, std::chrono::milliseconds timeout);

    // The pool that blocking child-process work (runBlocking and the steps
    // around it) runs on, away from the I/O threads.
    static boost::asio::thread_pool& blockingPool();
};

}  // namespace tamzil::host
