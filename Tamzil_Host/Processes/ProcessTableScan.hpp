// Looks at each process of a list on threads of the scan, each look-up within a bound, so a process stuck in its exec costs only its own look-up.
#pragma once

#include <sys/types.h>

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tamzil::host {

struct ProcessTableScanLimits {
    // How long one process's look-up may take before it is passed over.
    std::chrono::milliseconds perProcess{2'000};
    // Look-up threads written off and still in the kernel, of every scan together.
    std::size_t writtenOffCap = 8;
};

// Reads of another process's /proc entries (its environ above all) wait while that process
// holds its exec lock, which one stuck in its exec on a disk that does not answer keeps for as
// long as the disk does. So the look-ups run one after another on a thread of the scan, and
// the caller waits for each at most `perProcess` (on the `TimerClock`, each wait noted as
// `lookUpWaitName`): one that has not come back by then is passed over and its thread written
// off (it stays in the kernel as long as the process keeps it; its answer is dropped), and the
// scan goes on with the next process on a new thread. A process whose look-up of an earlier
// scan is still written off is passed over at once, so one stuck process holds one thread
// however often the table is scanned; while `writtenOffCap` threads of every scan together
// are written off, a scan ends with what it has. The caller's thread waits, so never an I/O
// thread nor the main executor.
class ProcessTableScan {
public:
    using Limits = ProcessTableScanLimits;
    static constexpr const char* lookUpWaitName = "process look-up bound";

    template <class T>
    struct Outcome {
        // The look-ups that came back with a value, in the list's order.
        std::vector<std::pair<pid_t, T>> found;
        // Passed over in this scan, in pid order.
        std::vector<pid_t> passedOver;
        // Of those, the ones whose look-up this scan wrote off: the caller says each once.
        std::vector<pid_t> newlyPassedOver;
        // False when the scan ended before the end of the list (the cap was reached).
        bool complete = true;
    };

    // lookUp(pid) on a scan thread for each pid; nullopt leaves the pid out of `found`, and so
    // does an exception. lookUp must own what it uses: a written-off one ends after the scan.
    template <class T>
    static Outcome<T> run(const std::vector<pid_t>& pids, std::function<std::optional<T>(pid_t)> lookUp,
                          Limits limits = {}) {
        auto erased = [lookUp = std::move(lookUp)](pid_t pid) -> std::any {
            auto value = lookUp(pid);
            if (!value) return {};
            return std::any(std::move(*value));
        };
        ErasedOutcome erasedOutcome = runErased(pids, std::move(erased), limits);
        Outcome<T> outcome;
        for (auto& [pid, value] : erasedOutcome.found) outcome.found.emplace_back(pid, std::any_cast<T&&>(std::move(value)));
        outcome.passedOver = std::move(erasedOutcome.passedOver);
        outcome.newlyPassedOver = std::move(erasedOutcome.newlyPassedOver);
        outcome.complete = erasedOutcome.complete;
        return outcome;
    }

    // The same over every process of the table (the host itself, pid 1 and the host's own
    // group left out, as no signal may reach them).
    template <class T>
    static Outcome<T> runOverTable(std::function<std::optional<T>(pid_t)> lookUp, Limits limits = {}) {
        return run<T>(tablePids(), std::move(lookUp), limits);
    }

    // How many look-up threads are written off and still in the kernel now.
    static std::size_t writtenOffNow();

private:
    struct ErasedOutcome {
        std::vector<std::pair<pid_t, std::any>> found;
        std::vector<pid_t> passedOver;
        std::vector<pid_t> newlyPassedOver;
        bool complete = true;
    };
    static ErasedOutcome runErased(const std::vector<pid_t>& pids, std::function<std::any(pid_t)> lookUp, Limits limits);
    static std::vector<pid_t> tablePids();
};

}  // namespace tamzil::host
