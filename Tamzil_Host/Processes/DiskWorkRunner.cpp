// DiskWorkRunner: its threads, the places of each disk, the steps written off at their bound and the refusal of a disk that keeps them all.
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include "Platform/Files/MountPoints.hpp"
#include "TamzilBus/BusError.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace tamzil::host {

namespace {

// The mount table is read again at most this often, on a runner thread after a step.
constexpr std::chrono::seconds mountTableAge{5};

thread_local const DiskWorkRunner::Core* diskWorkThreadOf = nullptr;

std::exception_ptr diskWorkFailure(const std::string& message) {
    return std::make_exception_ptr(DiskWorkError(message, bus::BusErrorCode::unavailable));
}

}  // namespace

class DiskWorkRunner::Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(Limits limits) : limits_(limits), mounts_(platform::MountPoints::current()),
                                   mountsRead_(std::chrono::steady_clock::now()) {}

    void submit(const std::shared_ptr<DiskJob>& job) {
        std::unique_lock lock(mutex_);
        job->disk_ = mounts_.mountOf(job->step.path);
        if (stopping_) {
            lock.unlock();
            job->answer(std::make_exception_ptr(DiskWorkError("cancelled", bus::BusErrorCode::cancelled)));
            return;
        }
        if (disks_[job->disk_].writtenOff >= limits_.threadsPerDisk) {
            lock.unlock();
            job->answer(diskWorkFailure(stuckDiskText(job->step.shownPath)));
            return;
        }
        waiting_.push_back(job);
        if (!hasPlace(job->disk_)) return;
        // Each runnable step has a thread of its own coming: an idle one not yet called, or a new one.
        if (idle_ > calls_) {
            ++calls_;
            wake_.notify_one();
        } else if (threads_ < limits_.threadCap) {
            startThread();
        }
    }

    // On the caller's executor, as the step's timer fires.
    void boundPassed(const std::shared_ptr<DiskJob>& job) {
        std::vector<std::shared_ptr<DiskJob>> refused;
        {
            std::lock_guard lock(mutex_);
            switch (job->phase_) {
                case DiskJob::Phase::waiting: std::erase(waiting_, job); break;
                case DiskJob::Phase::running: {
                    job->phase_ = DiskJob::Phase::writtenOff;
                    ++writtenOffRunning_;
                    auto& disk = disks_[job->disk_];
                    if (++disk.writtenOff >= limits_.threadsPerDisk) refused = leaveLine(job->disk_);
                    break;
                }
                case DiskJob::Phase::writtenOff:
                case DiskJob::Phase::done: return;
            }
            if (job->phase_ == DiskJob::Phase::waiting) job->phase_ = DiskJob::Phase::done;
        }
        job->answer(diskWorkFailure(unansweredText(job->step.shownPath, job->step.bound)));
        for (const auto& other : refused) other->answer(diskWorkFailure(stuckDiskText(other->step.shownPath)));
    }

    void stop() {
        std::vector<std::shared_ptr<DiskJob>> cancelled;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            cancelled.assign(waiting_.begin(), waiting_.end());
            waiting_.clear();
            for (const auto& job : cancelled) job->phase_ = DiskJob::Phase::done;
            wake_.notify_all();
            if (diskWorkThreadOf != this)
                ended_.wait_for(lock, limits_.stopWait, [this] { return threads_ == writtenOffRunning_; });
        }
        for (const auto& job : cancelled) job->answer(std::make_exception_ptr(DiskWorkError("cancelled", bus::BusErrorCode::cancelled)));
    }

    std::size_t writtenOffOn(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = disks_.find(mounts_.mountOf(path));
        return found == disks_.end() ? 0 : found->second.writtenOff;
    }

    std::size_t threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    struct Disk {
        std::size_t onThreads = 0;
        std::size_t writtenOff = 0;
    };

    bool hasPlace(const std::string& disk) { return disks_[disk].onThreads < limits_.threadsPerDisk; }

    // Under the lock: the waiting steps of a disk whose places are all written off.
    std::vector<std::shared_ptr<DiskJob>> leaveLine(const std::string& disk) {
        std::vector<std::shared_ptr<DiskJob>> left;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if ((*it)->disk_ != disk) {
                ++it;
                continue;
            }
            (*it)->phase_ = DiskJob::Phase::done;
            left.push_back(std::move(*it));
            it = waiting_.erase(it);
        }
        return left;
    }

    // Under the lock: the first waiting step whose disk has a place, now counted on a thread.
    std::shared_ptr<DiskJob> takeRunnable() {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (!hasPlace((*it)->disk_)) continue;
            auto job = std::move(*it);
            waiting_.erase(it);
            job->phase_ = DiskJob::Phase::running;
            ++disks_[job->disk_].onThreads;
            return job;
        }
        return nullptr;
    }

    // Under the lock, as a step's work returns (a written-off one's too, however late).
    void finished(const std::shared_ptr<DiskJob>& job) {
        auto& disk = disks_[job->disk_];
        --disk.onThreads;
        if (job->phase_ == DiskJob::Phase::writtenOff) {
            --disk.writtenOff;
            --writtenOffRunning_;
        }
        job->phase_ = DiskJob::Phase::done;
        if (disk.onThreads == 0 && disk.writtenOff == 0) disks_.erase(job->disk_);
        ended_.notify_all();
    }

    void startThread() {
        ++threads_;
        std::thread([core = shared_from_this()] { core->serve(); }).detach();
    }

    void serve() {
        diskWorkThreadOf = this;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (auto job = takeRunnable()) {
                lock.unlock();
                job->perform();
                refreshMountsWhenOld();
                lock.lock();
                finished(job);
                continue;
            }
            if (stopping_ || idle_ >= limits_.keptThreads) break;
            ++idle_;
            wake_.wait(lock, [this] { return calls_ > 0 || stopping_; });
            --idle_;
            if (calls_ > 0) --calls_;
        }
        --threads_;
        ended_.notify_all();
    }

    // Outside the lock: mounts made or gone since the table was read count as disks of their own.
    void refreshMountsWhenOld() {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            if (now - mountsRead_ < mountTableAge) return;
            mountsRead_ = now;
        }
        auto fresh = platform::MountPoints::current();
        std::lock_guard lock(mutex_);
        mounts_ = std::move(fresh);
    }

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    platform::MountPoints mounts_;
    std::chrono::steady_clock::time_point mountsRead_;
    std::deque<std::shared_ptr<DiskJob>> waiting_;
    std::map<std::string, Disk, std::less<>> disks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    // Idle threads called to a step and not yet awake.
    std::size_t calls_ = 0;
    std::size_t writtenOffRunning_ = 0;
    bool stopping_ = false;
};

DiskWorkRunner::DiskWorkRunner(Limits limits) : core_(std::make_shared<Core>(limits)) {}

DiskWorkRunner::~DiskWorkRunner() { stop(); }

void DiskWorkRunner::stop() { core_->stop(); }

void DiskWorkRunner::start(const std::shared_ptr<Core>& core, const std::shared_ptr<DiskJob>& job,
                           const boost::asio::any_io_executor& callerExecutor) {
    job->bound_.emplace(callerExecutor, boundWaitName, job->step.bound);
    job->bound_->async_wait([weakCore = std::weak_ptr<Core>(core), job](const boost::system::error_code& error) {
        if (error) return;
        if (const auto owner = weakCore.lock()) owner->boundPassed(job);
        else job->answer(diskWorkFailure(unansweredText(job->step.shownPath, job->step.bound)));
    });
    core->submit(job);
}

std::string DiskWorkRunner::unansweredText(const std::string& shownPath, std::chrono::milliseconds bound) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    return "disk did not answer within " + std::to_string(seconds) + " s: " + shownPath;
}

std::string DiskWorkRunner::stuckDiskText(const std::string& shownPath) {
    return "disk not answering: " + shownPath + " (earlier calls on it are still stuck)";
}

std::size_t DiskWorkRunner::writtenOffOn(const std::string& path) const { return core_->writtenOffOn(path); }

std::size_t DiskWorkRunner::threads() const { return core_->threads(); }

}  // namespace tamzil::host
