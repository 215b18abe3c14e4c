// DiskWriteLane: one file's writes in order on a thread of their own that no one joins.
#include "Platform/Files/DiskWriteLane.hpp"

#include "Platform/Threads/UnfilteredThreads.hpp"

#include <thread>
#include <utility>

namespace tamzil::platform {

bool DiskWriteLane::Ticket::withdraw() {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::begun) return false;
    stage_ = Stage::withdrawn;
    return true;
}

bool DiskWriteLane::Ticket::begun() const {
    std::lock_guard lock(mutex_);
    return stage_ == Stage::begun;
}

DiskWriteLane::DiskWriteLane() : core_(std::make_shared<Core>()) {}

DiskWriteLane::~DiskWriteLane() = default;

std::shared_ptr<DiskWriteLane::Ticket> DiskWriteLane::post(std::function<void()> work,
                                                           std::function<void(std::exception_ptr)> report) {
    return enqueue({}, std::move(work), std::move(report));
}

std::shared_ptr<DiskWriteLane::Ticket> DiskWriteLane::postLatest(std::string slot, std::function<void()> work,
                                                                 std::function<void(std::exception_ptr)> report) {
    return enqueue(std::move(slot), std::move(work), std::move(report));
}

std::shared_ptr<DiskWriteLane::Ticket> DiskWriteLane::enqueue(std::string slot, std::function<void()> work,
                                                              std::function<void(std::exception_ptr)> report) {
    auto ticket = std::make_shared<Ticket>();
    bool start = false;
    std::deque<Job> dropped;
    {
        std::lock_guard lock(core_->mutex);
        if (!slot.empty()) {
            auto& queue = core_->queue;
            for (auto it = queue.begin(); it != queue.end();) {
                if (it->slot == slot && it->ticket->withdraw()) {
                    dropped.push_back(std::move(*it));
                    it = queue.erase(it);
                    ++core_->done;  // ended unrun, as a withdrawn one ends
                } else {
                    ++it;
                }
            }
        }
        core_->queue.push_back({std::move(slot), std::move(work), std::move(report), ticket});
        ++core_->posted;
        start = !core_->running;
        core_->running = true;
        if (!dropped.empty()) core_->ended.notify_all();
    }
    // Detached: a thread stuck in the kernel must hold no one's exit, nor its owner's end.
    // Its writes are disk calls: without the filter of a loop that makes the lane.
    if (start) UnfilteredThreads::start([core = core_] { drain(core); }).detach();
    return ticket;
}

void DiskWriteLane::drain(const std::shared_ptr<Core>& core) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(core->mutex);
            if (core->queue.empty()) {
                core->running = false;
                return;
            }
            job = std::move(core->queue.front());
            core->queue.pop_front();
        }
        bool run = false;
        {
            std::lock_guard lock(job.ticket->mutex_);
            run = job.ticket->stage_ == Ticket::Stage::queued;
            if (run) job.ticket->stage_ = Ticket::Stage::begun;
        }
        if (run) {
            std::exception_ptr failure;
            try {
                job.work();
            } catch (...) {
                failure = std::current_exception();
            }
            if (job.report) job.report(failure);
        }
        job = Job{};  // what the work held goes before its end is counted
        std::lock_guard lock(core->mutex);
        ++core->done;
        core->ended.notify_all();
    }
}

std::size_t DiskWriteLane::waiting() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
}

void DiskWriteLane::waitForPosted() {
    std::unique_lock lock(core_->mutex);
    const auto target = core_->posted;
    core_->ended.wait(lock, [&] { return core_->done >= target; });
}

void DiskWriteReportGate::end() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

void DiskWriteReportGate::run(const std::function<void()>& report) {
    std::lock_guard lock(mutex_);
    if (open_) report();
}

}  // namespace tamzil::platform
