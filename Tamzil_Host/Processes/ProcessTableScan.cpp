// The bounded look-ups of a process-table scan: one thread at a time, a new one past each look-up that does not come back.
#include "Tamzil_Host/Processes/ProcessTableScan.hpp"

#include "Platform/Processes/ProcessTable.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace tamzil::host {

namespace {

// The pids whose look-ups were written off and are still in the kernel, of every scan.
class WrittenOffLookUps {
public:
    static WrittenOffLookUps& shared() {
        static auto* lookUps = new WrittenOffLookUps;
        return *lookUps;
    }
    void add(pid_t pid) {
        const std::lock_guard lock(mutex_);
        pids_.insert(pid);
    }
    void returned(pid_t pid) {
        const std::lock_guard lock(mutex_);
        if (const auto found = pids_.find(pid); found != pids_.end()) pids_.erase(found);
    }
    bool holds(pid_t pid) const {
        const std::lock_guard lock(mutex_);
        return pids_.count(pid) != 0;
    }
    std::size_t count() const {
        const std::lock_guard lock(mutex_);
        return pids_.size();
    }

private:
    mutable std::mutex mutex_;
    std::multiset<pid_t> pids_;
};

// One scan's progress, shared by its caller and its look-up threads.
struct ScanState {
    std::mutex mutex;
    std::condition_variable changed;
    const std::vector<pid_t> pids;
    const std::function<std::any(pid_t)> lookUp;
    // Guarded by the mutex: the answers kept, how far the current thread has come, which
    // thread's answers count (the others were written off), and whether it reached the end.
    std::vector<std::optional<std::any>> answers;
    std::vector<pid_t> skipped;
    std::set<std::size_t> writtenOff;
    std::size_t next = 0;
    unsigned current = 0;
    bool ended = false;

    ScanState(std::vector<pid_t> pids, std::function<std::any(pid_t)> lookUp)
        : pids(std::move(pids)), lookUp(std::move(lookUp)), answers(this->pids.size()) {}
};

std::optional<std::any> lookUpOne(const ScanState& state, pid_t pid) {
    try {
        std::any value = state.lookUp(pid);
        if (!value.has_value()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        // A process that went or could not be read is left out, as a read that found nothing.
        return std::nullopt;
    }
}

void lookUpFrom(const std::shared_ptr<ScanState>& state, unsigned generation, std::size_t first) {
    auto& writtenOff = WrittenOffLookUps::shared();
    for (std::size_t index = first;; ++index) {
        pid_t pid = 0;
        {
            const std::lock_guard lock(state->mutex);
            if (state->current != generation) {
                // Written off before its look-up began (a thread slow to start): nothing of it is in the kernel.
                if (state->writtenOff.count(index) != 0) writtenOff.returned(state->pids[index]);
                return;
            }
            if (index >= state->pids.size()) {
                state->ended = true;
                state->changed.notify_all();
                return;
            }
            pid = state->pids[index];
            if (writtenOff.holds(pid)) {
                state->skipped.push_back(pid);
                state->next = index + 1;
                state->changed.notify_all();
                continue;
            }
        }
        auto answer = lookUpOne(*state, pid);
        const std::lock_guard lock(state->mutex);
        if (state->current != generation) {
            if (state->writtenOff.count(index) != 0) writtenOff.returned(pid);
            return;
        }
        state->answers[index] = std::move(answer);
        state->next = index + 1;
        state->changed.notify_all();
    }
}

// False when no thread could be had.
bool startLookUps(const std::shared_ptr<ScanState>& state, unsigned generation, std::size_t first) {
    try {
        std::thread([state, generation, first] { lookUpFrom(state, generation, first); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::size_t ProcessTableScan::writtenOffNow() { return WrittenOffLookUps::shared().count(); }

std::vector<pid_t> ProcessTableScan::tablePids() {
    std::vector<pid_t> pids;
    for (const pid_t pid : platform::listProcessIds())
        if (!ProcessTree::isProtected(pid)) pids.push_back(pid);
    return pids;
}

ProcessTableScan::ErasedOutcome ProcessTableScan::runErased(const std::vector<pid_t>& pids,
                                                            std::function<std::any(pid_t)> lookUp, Limits limits) {
    ErasedOutcome outcome;
    auto& writtenOff = WrittenOffLookUps::shared();
    auto state = std::make_shared<ScanState>(pids, std::move(lookUp));
    std::unique_lock lock(state->mutex);
    if (writtenOff.count() >= limits.writtenOffCap || !startLookUps(state, 0, 0)) {
        outcome.complete = false;
        state->current = 1;
    }
    while (outcome.complete && !state->ended) {
        const std::size_t waitingFor = state->next;
        const auto deadline = platform::TimerClock::now() + limits.perProcess;
        platform::TimerClock::noteWait(lookUpWaitName, deadline);
        while (!state->ended && state->next == waitingFor && platform::TimerClock::now() < deadline)
            state->changed.wait_for(lock, platform::TimerClockWaitTraits::to_wait_duration(deadline));
        if (state->ended || state->next != waitingFor) continue;
        // Its look-up did not come back: its thread is written off, the rest go on on another.
        const pid_t stuck = state->pids[waitingFor];
        ++state->current;
        state->writtenOff.insert(waitingFor);
        writtenOff.add(stuck);
        outcome.passedOver.push_back(stuck);
        outcome.newlyPassedOver.push_back(stuck);
        state->next = waitingFor + 1;
        if (writtenOff.count() >= limits.writtenOffCap || !startLookUps(state, state->current, waitingFor + 1))
            outcome.complete = false;
    }
    // Past here no thread's answer is kept.
    ++state->current;
    for (std::size_t index = 0; index < state->pids.size(); ++index)
        if (state->answers[index]) outcome.found.emplace_back(state->pids[index], std::move(*state->answers[index]));
    outcome.passedOver.insert(outcome.passedOver.end(), state->skipped.begin(), state->skipped.end());
    std::sort(outcome.passedOver.begin(), outcome.passedOver.end());
    return outcome;
}

}  // namespace tamzil::host
