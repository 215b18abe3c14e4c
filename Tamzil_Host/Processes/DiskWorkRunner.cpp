// DiskWorkRunner: its threads and watchdog, the places of each disk and path, the move of a step's charge to the mount it really is in, and the refusals of stuck ones.
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include "Platform/Files/MountPoints.hpp"
#include "Platform/Threads/UnfilteredThreads.hpp"
#include "TamzilBus/BusError.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace tamzil::host {

struct DiskPlaces {
    // The mount point, the key of its entry.
    const std::string* mount = nullptr;
    std::size_t onThreads = 0;
    std::size_t writtenOff = 0;
};

// Steps of one bound, in the order of their deadlines.
struct DiskWatchList {
    DiskJob* first = nullptr;
    DiskJob* last = nullptr;
};

namespace {

// The runner's lock is held for short sweeps: a thread that finds it taken tries again a moment
// before it sleeps on it, as a sleep and its wake-up cost more than the wait.
void lockSoon(std::mutex& mutex) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (mutex.try_lock()) return;
        __builtin_ia32_pause();
    }
    mutex.lock();
}
void lockSoon(std::unique_lock<std::mutex>& lock) {
    lockSoon(*lock.mutex());
    lock = std::unique_lock<std::mutex>(*lock.mutex(), std::adopt_lock);
}

// How often the watchdog looks at a clock a test holds.
constexpr std::chrono::milliseconds heldClockLook{5};

thread_local DiskWorkRunner::Core* diskWorkThreadOf = nullptr;
// The step whose work this runner thread is performing.
thread_local DiskJob* diskStepOfThread = nullptr;
thread_local const std::shared_ptr<DiskJob>* ownedStepOfThread = nullptr;

using FileKey = DiskFileKey;

// Whether two keys name one file: by (device, inode) once both are known, else by the path's text.
bool sameFile(const FileKey& one, const FileKey& other) {
    if (one.identified && other.identified) return one.device == other.device && one.inode == other.inode;
    return !one.text.empty() && one.text == other.text;
}
bool holdsFile(const FileKey& key) { return key.identified || !key.text.empty(); }

// The file's (device, inode), links followed; unknown when the look-up fails (the work reports why).
FileKey identified(FileKey key, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return key;
    key.device = info.st_dev;
    key.inode = info.st_ino;
    key.identified = true;
    return key;
}

std::exception_ptr diskWorkFailure(const std::string& message) {
    return std::make_exception_ptr(DiskWorkError(message, bus::BusErrorCode::unavailable));
}

std::exception_ptr cancelledFailure() {
    return std::make_exception_ptr(DiskWorkError("cancelled", bus::BusErrorCode::cancelled));
}

// A step's answer chosen under the lock and given outside it; a step that never ran (it waited
// in line) lets go of its work first.
struct PendingAnswer {
    std::shared_ptr<DiskJob> job;
    std::string text;
    bool unrun = false;
};

void give(const std::vector<PendingAnswer>& answers) {
    for (const auto& pending : answers) {
        if (pending.unrun) pending.job->letGoWork();
        pending.job->answer(diskWorkFailure(pending.text));
    }
}

}  // namespace

class DiskWorkRunner::Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(Limits limits)
        : limits_(limits), mounts_(std::make_shared<const platform::MountPoints>(platform::MountPoints::current())) {}

    void submit(const std::shared_ptr<DiskJob>& job) {
        std::string refusal;
        std::optional<platform::TimerClock::time_point> deadline;
        Wake wake;
        {
            lockSoon(mutex_);
            std::lock_guard lock(mutex_, std::adopt_lock);
            if (!stopping_) {
                job->disk_ = &placesOf(mounts_->mountOf(job->step.path));
                if (!job->step.walks) job->file_.text = job->step.path;
                refusal = refusalOf(*job);
                const bool startsNow = runnable(*job) && threadComing();
                if (refusal.empty() && !startsNow && lineOf(*job->disk_) >= limits_.linePerDisk) refusal = lineFullText;
                if (refusal.empty()) {
                    deadline = watch(job, wake);
                    if (startsNow) handToThread(job, wake);
                    else waiting_.push_back(job);
                }
            }
        }
        wake.give(*this);
        if (deadline) {
            platform::TimerClock::noteWait(boundWaitName, *deadline);
            return;
        }
        job->letGoWork();
        if (refusal.empty()) job->answer(cancelledFailure());
        else job->answer(diskWorkFailure(refusal));
    }

    void stop() {
        std::vector<std::shared_ptr<DiskJob>> cancelled;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            cancelled.assign(waiting_.begin(), waiting_.end());
            waiting_.clear();
            for (const auto& job : cancelled) {
                job->phase_ = DiskJob::Phase::done;
                unwatch(*job);
            }
            for (Sleeper* sleeper : sleeping_) sleeper->wake.notify_one();
            watchdogWake_.notify_all();
            placeFreed_.notify_all();
            if (diskWorkThreadOf != this)
                ended_.wait_for(lock, limits_.stopWait, [this] { return threads_ == writtenOffRunning_; });
        }
        for (const auto& job : cancelled) {
            job->letGoWork();
            job->answer(cancelledFailure());
        }
    }

    std::size_t writtenOffOn(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = disks_.find(mounts_->mountOf(path));
        return found == disks_.end() ? 0 : found->second.writtenOff;
    }

    std::size_t threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    std::size_t inLine() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

    // On a walk's thread: the rest of its step charged to the mount and file of path.
    void chargeWalk(const std::shared_ptr<DiskJob>& job, const std::string& path, const std::string& shown, bool holdsFile) {
        if (job->writtenOffSeen_.load(std::memory_order_acquire))
            throw DiskWorkError(unansweredText(job->step.shownPath, job->step.bound), bus::BusErrorCode::unavailable);
        {
            std::lock_guard lock(mutex_);
            // It has left the file it held.
            job->file_ = {};
            if (asideWaiters_ > 0) placeFreed_.notify_all();
        }
        const std::string& named = shown.empty() ? job->step.shownPath : shown;
        WalkCharge charge(*this, job);
        if (threadMounts_) threadMounts_->current().resolvedMountOf(path, charge);
        if (charge.refused) throw DiskWorkError(stuckDiskText(named), bus::BusErrorCode::unavailable);
        if (!holdsFile) return;
        FileKey key{path};
        {
            std::unique_lock lock(mutex_);
            takeFile(lock, *job, key, named);
        }
        // Holding the file by its text, charged to its disk: the look-up may hang there.
        key = identified(std::move(key), path);
        if (!key.identified) return;
        std::unique_lock lock(mutex_);
        takeFile(lock, *job, key, named);
    }

private:
    // A runner thread as the runner sees it while it sleeps: the step handed to it, and its own
    // wake-up. Kept by the runner for good (reused by later threads), so a wake-up given after
    // the lock is let go never reaches a thread that has ended.
    struct Sleeper {
        std::shared_ptr<DiskJob> handed;
        std::condition_variable wake;
    };

    // The threads to wake, chosen under the lock and woken after it is let go: a thread woken
    // while the lock is still held would only wait for it again.
    struct Wake {
        Sleeper* thread = nullptr;
        std::vector<Sleeper*> moreThreads;
        bool watchdog = false;
        void add(Sleeper* sleeper) {
            if (thread) moreThreads.push_back(sleeper);
            else thread = sleeper;
        }
        void give(Core& core) const {
            if (thread) thread->wake.notify_one();
            for (Sleeper* sleeper : moreThreads) sleeper->wake.notify_one();
            if (watchdog) core.watchdogWake_.notify_one();
        }
    };

    // A runner thread's own view of the mount table. The kernel keeps the table's change mark for
    // each open file and clears it for whoever polls that file, so each thread polls a descriptor
    // of its own, without a lock; it is opened before the table is read, so a mount made in
    // between is seen as a change.
    class ThreadMounts {
    public:
        explicit ThreadMounts(Core& core)
            : core_(core), changes_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)), table_(core.readMounts()) {}
        ~ThreadMounts() {
            if (changes_ >= 0) ::close(changes_);
        }
        ThreadMounts(const ThreadMounts&) = delete;
        ThreadMounts& operator=(const ThreadMounts&) = delete;

        // The table as it is now: read again when the kernel says it changed since this thread looked.
        const platform::MountPoints& current() {
            pollfd changed{changes_, POLLPRI, 0};
            if (changes_ >= 0 && ::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)))
                table_ = core_.readMounts();
            return *table_;
        }

    private:
        Core& core_;
        const int changes_;
        std::shared_ptr<const platform::MountPoints> table_;
    };

    // Reads the mount table, also for the charge a step begins with. One thread reads at a time,
    // so the table kept under the runner's lock is always the one read last.
    std::shared_ptr<const platform::MountPoints> readMounts() {
        std::lock_guard reading(mountsReadMutex_);
        auto table = std::make_shared<const platform::MountPoints>(platform::MountPoints::current());
        std::lock_guard lock(mutex_);
        mounts_ = table;
        return table;
    }

    // Moves a step's charge as the look-ups of its path reach other mounts, on its thread.
    class ChargeMove final : public platform::MountCharge {
    public:
        ChargeMove(Core& core, const std::shared_ptr<DiskJob>& job) : core_(core), job_(job) {}
        bool beforeTouching(const std::string& mount) override {
            return mount == *job_->disk_->mount || core_.moveCharge(job_, mount, outcome);
        }

        enum class Outcome { placed, requeued, refused } outcome = Outcome::placed;

    private:
        Core& core_;
        const std::shared_ptr<DiskJob>& job_;
    };

    // Moves a walk's charge as the look-ups of an entry's path reach other mounts, on its thread.
    class WalkCharge final : public platform::MountCharge {
    public:
        WalkCharge(Core& core, const std::shared_ptr<DiskJob>& job) : core_(core), job_(job) {}
        bool beforeTouching(const std::string& mount) override {
            refused = mount != *job_->disk_->mount && !core_.moveWalk(*job_, mount);
            return !refused;
        }
        bool refused = false;

    private:
        Core& core_;
        const std::shared_ptr<DiskJob>& job_;
    };

    // On a walk's thread, as a look-up reaches another mount: its charge moves there, waiting
    // aside while that disk's places are all taken. False when they are all written off. A step
    // written off meanwhile stays charged where it is.
    bool moveWalk(DiskJob& job, const std::string& mount) {
        std::unique_lock lock(mutex_);
        if (job.phase_ != DiskJob::Phase::running) return true;
        DiskPlaces& target = placesOf(mount);
        if (&target == job.disk_) return true;
        const auto stuck = [&] { return target.writtenOff >= limits_.threadsPerDisk; };
        if (!stuck() && target.onThreads >= limits_.threadsPerDisk)
            waitAside(lock, job, [&] { return stuck() || target.onThreads < limits_.threadsPerDisk; });
        if (job.phase_ != DiskJob::Phase::running) return true;
        if (stuck()) return false;
        --job.disk_->onThreads;
        ++target.onThreads;
        job.disk_ = &target;
        return true;
    }

    // Under the lock, on a walk's thread: the walk holds the file of key once no other step on a
    // thread does, waiting aside meanwhile. Throws the stuck disk's refusal when its holder, or
    // every place of its disk, is written off.
    void takeFile(std::unique_lock<std::mutex>& lock, DiskJob& job, const FileKey& key, const std::string& shown) {
        for (;;) {
            if (job.phase_ != DiskJob::Phase::running) return;
            if (stopping_) throw DiskWorkError("cancelled", bus::BusErrorCode::cancelled);
            const DiskJob* holder = holderOf(job, key);
            if (!holder) {
                job.file_ = key;
                return;
            }
            if (holder->phase_ == DiskJob::Phase::writtenOff)
                throw DiskWorkError(stuckDiskText(shown), bus::BusErrorCode::unavailable);
            DiskPlaces& home = *job.disk_;
            const auto stuck = [&] { return home.writtenOff >= limits_.threadsPerDisk; };
            waitAside(lock, job, [&] {
                const DiskJob* now = holderOf(job, key);
                if (now) return now->phase_ == DiskJob::Phase::writtenOff;
                return stuck() || home.onThreads < limits_.threadsPerDisk;
            });
            if (job.phase_ != DiskJob::Phase::running) return;
            if (stuck()) throw DiskWorkError(stuckDiskText(shown), bus::BusErrorCode::unavailable);
            --job.disk_->onThreads;
            ++home.onThreads;
            job.disk_ = &home;
        }
    }

    // Under the lock, on a walk's thread: the step leaves its disk's place and its file while it
    // waits until ready(), its write-off or the runner's stop; the steps in line that the place it
    // left lets run are handed threads. It is then charged aside, to no disk.
    template <class Ready>
    void waitAside(std::unique_lock<std::mutex>& lock, DiskJob& job, Ready ready) {
        --job.disk_->onThreads;
        ++aside_.onThreads;
        job.disk_ = &aside_;
        job.file_ = {};
        Wake wake;
        startRunnable(wake);
        if (wake.thread) {
            lock.unlock();
            wake.give(*this);
            lockSoon(lock);
        }
        ++asideWaiters_;
        placeFreed_.wait(lock, [&] { return job.phase_ != DiskJob::Phase::running || stopping_ || ready(); });
        --asideWaiters_;
    }

    // Under the lock: a thread for each waiting step that may run now.
    void startRunnable(Wake& wake) {
        for (auto it = waiting_.begin(); it != waiting_.end() && threadComing();) {
            if (!runnable(**it)) {
                ++it;
                continue;
            }
            auto job = std::move(*it);
            it = waiting_.erase(it);
            handToThread(std::move(job), wake);
        }
    }

    // On the step's thread, charged to its mount and holding its path's text: the look-up that
    // finds its file's (device, inode), one place of the disk it may hang on, and then the file's
    // place by that key: free, or the step goes back in line behind its holder, or is refused
    // when that one is written off.
    void identifyFile(const std::shared_ptr<DiskJob>& job, ChargeMove::Outcome& outcome) {
        const FileKey key = identified(FileKey{job->step.path}, job->step.path);
        if (!key.identified) return;
        std::lock_guard lock(mutex_);
        // Written off meanwhile: it stays where it hung.
        if (job->phase_ != DiskJob::Phase::running) return;
        job->file_ = key;
        const DiskJob* holder = holderOf(*job);
        if (!holder) return;
        if (holder->phase_ == DiskJob::Phase::writtenOff) {
            outcome = ChargeMove::Outcome::refused;
            return;
        }
        leaveThread(*job);
        job->phase_ = DiskJob::Phase::waiting;
        waiting_.push_front(job);
        outcome = ChargeMove::Outcome::requeued;
    }

    // Under the lock: a mount's places, made on first use.
    DiskPlaces& placesOf(const std::string& mount) {
        auto [entry, made] = disks_.try_emplace(mount);
        if (made) entry->second.mount = &entry->first;
        return entry->second;
    }

    // Under the lock: why a step cannot even wait for a place, or nothing.
    std::string refusalOf(const DiskJob& job) const {
        if (job.disk_->writtenOff >= limits_.threadsPerDisk || fileStuck(job))
            return stuckDiskText(job.step.shownPath);
        if (!threadRoom(job) && writtenOffRunning_ >= threadShare(job)) return hostBusyText(job.step.shownPath);
        return {};
    }

    // Under the lock: the earlier step on a thread that holds the file a step works on, if any
    // (a walk holds none), and whether that one is written off.
    const DiskJob* holderOf(const DiskJob& job) const { return holderOf(job, job.file_); }
    const DiskJob* holderOf(const DiskJob& job, const FileKey& file) const {
        if (!holdsFile(file)) return nullptr;
        for (const DiskJob* other : onThreads_)
            if (other != &job && sameFile(other->file_, file)) return other;
        return nullptr;
    }
    bool fileStuck(const DiskJob& job) const {
        const DiskJob* earlier = holderOf(job);
        return earlier && earlier->phase_ == DiskJob::Phase::writtenOff;
    }

    // The threads a step's disk may share in: all of them, or, for a disk with written-off steps,
    // all but one disk's places, so that a disk with none always finds a thread.
    std::size_t threadShare(const DiskJob& job) const {
        if (job.disk_->writtenOff == 0) return limits_.threadCap;
        return limits_.threadCap > limits_.threadsPerDisk ? limits_.threadCap - limits_.threadsPerDisk : 1;
    }
    bool threadRoom(const DiskJob& job) const { return onThreads_.size() < threadShare(job); }

    // Under the lock: the steps waiting in line for the disk.
    std::size_t lineOf(const DiskPlaces& disk) const {
        return static_cast<std::size_t>(
            std::count_if(waiting_.begin(), waiting_.end(), [&](const auto& waiting) { return waiting->disk_ == &disk; }));
    }

    bool runnable(const DiskJob& job) const {
        return job.disk_->onThreads < limits_.threadsPerDisk && threadRoom(job) && !holderOf(job);
    }

    // Under the lock: whether a step that may run now has a thread to take it: one that is handing
    // back its last step and looks for the next before it sleeps, a sleeping one, or a new one.
    bool threadComing() const {
        return returning_.load() > handedToReturning_.size() || !sleeping_.empty() || threads_ < limits_.threadCap;
    }

    // Under the lock: the step counted on a thread, and handed to the one threadComing found, so
    // that no other step is counted on that thread and no thread wakes for nothing.
    void handToThread(std::shared_ptr<DiskJob> job, Wake& wake) {
        claim(*job);
        if (returning_.load() > handedToReturning_.size()) {
            handedToReturning_.push_back(std::move(job));
        } else if (!sleeping_.empty()) {
            Sleeper* sleeper = sleeping_.back();
            sleeping_.pop_back();
            sleeper->handed = std::move(job);
            wake.add(sleeper);
        } else {
            startThread(std::move(job));
        }
    }

    // Under the lock: a step on its thread's place.
    void claim(DiskJob& job) {
        job.phase_ = DiskJob::Phase::running;
        ++job.disk_->onThreads;
        onThreads_.push_back(&job);
    }

    // Under the lock, on a thread whose step has ended or gone back in line: its next step (one
    // handed to a returning thread, or the first waiting step that may run now), and a thread for
    // each further waiting step that the end made room for.
    std::shared_ptr<DiskJob> nextStep(Wake& wake) {
        std::shared_ptr<DiskJob> next;
        if (!handedToReturning_.empty()) {
            next = std::move(handedToReturning_.front());
            handedToReturning_.pop_front();
        }
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (!runnable(**it) || (next && !threadComing())) {
                ++it;
                continue;
            }
            auto job = std::move(*it);
            it = waiting_.erase(it);
            if (next) {
                handToThread(std::move(job), wake);
            } else {
                claim(*job);
                next = std::move(job);
            }
        }
        return next;
    }

    // Under the lock: the step leaves its thread's place (its work returned, or it goes back in line).
    void leaveThread(DiskJob& job) {
        --job.disk_->onThreads;
        if (job.phase_ == DiskJob::Phase::writtenOff) {
            --job.disk_->writtenOff;
            --writtenOffRunning_;
        }
        std::erase(onThreads_, &job);
        if (asideWaiters_ > 0) placeFreed_.notify_all();
        // Only stop waits for the threads' ends.
        if (stopping_) ended_.notify_all();
    }

    // On the step's thread, before each look-up of its path. A step written off meanwhile stays
    // charged where it hung.
    bool moveCharge(const std::shared_ptr<DiskJob>& job, const std::string& mount, ChargeMove::Outcome& outcome) {
        std::lock_guard lock(mutex_);
        if (job->phase_ != DiskJob::Phase::running) return true;
        DiskPlaces& target = placesOf(mount);
        if (&target == job->disk_) return true;
        if (target.writtenOff >= limits_.threadsPerDisk) {
            outcome = ChargeMove::Outcome::refused;
            return false;
        }
        if (target.onThreads >= limits_.threadsPerDisk) {
            leaveThread(*job);
            job->disk_ = &target;
            job->phase_ = DiskJob::Phase::waiting;
            waiting_.push_front(job);
            outcome = ChargeMove::Outcome::requeued;
            return false;
        }
        --job->disk_->onThreads;
        ++target.onThreads;
        job->disk_ = &target;
        return true;
    }

    // Outside the lock, on the step's thread: the mount table as it is now, and the step charged
    // to the mount its path is in. False when the step went back in line or was refused.
    bool place(const std::shared_ptr<DiskJob>& job, ThreadMounts& mounts) {
        ChargeMove charge(*this, job);
        mounts.current().resolvedMountOf(job->step.path, charge);
        if (charge.outcome == ChargeMove::Outcome::placed && !job->step.walks) identifyFile(job, charge.outcome);
        if (charge.outcome == ChargeMove::Outcome::placed) return true;
        if (charge.outcome == ChargeMove::Outcome::refused) {
            job->letGoWork();
            {
                std::lock_guard lock(mutex_);
                const bool answered = job->phase_ != DiskJob::Phase::running;
                leaveThread(*job);
                job->phase_ = DiskJob::Phase::done;
                unwatch(*job);
                if (answered) return false;
            }
            job->answer(diskWorkFailure(stuckDiskText(job->step.shownPath)));
        }
        return false;
    }

    // Under the lock, as a step's work returns (a written-off one's too, however late).
    void finished(DiskJob& job) {
        leaveThread(job);
        job.phase_ = DiskJob::Phase::done;
        unwatch(job);
    }

    // Under the lock: a thread for a step already counted on it.
    void startThread(std::shared_ptr<DiskJob> first) {
        ++threads_;
        // Without the disk call filter of a loop that asks: this thread is where disk calls belong.
        platform::UnfilteredThreads::start([core = shared_from_this(), first = std::move(first)]() mutable {
            core->serve(std::move(first));
        }).detach();
    }

    // Outside the lock, on the step's thread: the step charged to the mount it is really in, its
    // work, and its answer. False when it left its thread's place (back in line, or refused).
    bool runStep(const std::shared_ptr<DiskJob>& job, ThreadMounts& mounts) {
        // Written off while its thread was on its way: its caller has been answered, so its work is not begun.
        bool begun = !job->writtenOffSeen_.load(std::memory_order_acquire);
        if (begun) {
            if (!place(job, mounts)) return false;
            // Nor when its look-ups hung past its bound.
            begun = !job->writtenOffSeen_.load(std::memory_order_acquire);
        }
        if (begun) {
            diskStepOfThread = job.get();
            ownedStepOfThread = &job;
            job->perform();
            diskStepOfThread = nullptr;
            ownedStepOfThread = nullptr;
        }
        // Its caller's work goes here, on its own thread and outside the lock, before the step is
        // answered or counted as ended.
        job->letGoWork();
        // Answered before it leaves its place, in the one hold of the lock that also takes the next
        // step; meanwhile counted as a thread that looks for its next step before it sleeps.
        returning_.fetch_add(1);
        if (begun) job->deliverOutcome();
        return true;
    }

    void serve(std::shared_ptr<DiskJob> job) {
        diskWorkThreadOf = this;
        ThreadMounts mounts(*this);
        threadMounts_ = &mounts;
        std::unique_lock lock(mutex_);
        Sleeper& self = sleeperOfThread();
        Wake wake;
        for (;;) {
            if (job) {
                lock.unlock();
                wake.give(*this);
                wake = Wake{};
                const bool onThread = runStep(job, mounts);
                lockSoon(lock);
                if (onThread) {
                    returning_.fetch_sub(1);
                    finished(*job);
                }
            }
            job = nextStep(wake);
            if (job) continue;
            if (stopping_ || sleeping_.size() >= limits_.keptThreads) break;
            sleeping_.push_back(&self);
            self.wake.wait(lock, [&] { return self.handed || stopping_; });
            std::erase(sleeping_, &self);
            job = std::move(self.handed);
            if (!job) break;
        }
        freeSleepers_.push_back(&self);
        threadMounts_ = nullptr;
        --threads_;
        if (stopping_) ended_.notify_all();
        lock.unlock();
        wake.give(*this);
    }

    // Under the lock: a sleeper for a new thread, one an ended thread left or a new one.
    Sleeper& sleeperOfThread() {
        if (freeSleepers_.empty()) return sleepers_.emplace_back();
        Sleeper* sleeper = freeSleepers_.back();
        freeSleepers_.pop_back();
        return *sleeper;
    }

    // Under the lock: the step listed with its deadline; the watchdog wakes for it when it is
    // the earliest (steps of one bound come in deadline order, so mostly it is not).
    platform::TimerClock::time_point watch(const std::shared_ptr<DiskJob>& job, Wake& wake) {
        job->deadline_ = platform::TimerClock::now() + job->step.bound;
        DiskWatchList& list = watchLists_[job->step.bound];
        job->watchList_ = &list;
        job->watchPrevious_ = list.last;
        job->watchNext_ = nullptr;
        (list.last ? list.last->watchNext_ : list.first) = job.get();
        list.last = job.get();
        job->watchedSelf_ = job;
        if (!watchdogRunning_) {
            watchdogRunning_ = true;
            std::thread([core = shared_from_this()] { core->watchdog(); }).detach();
        } else if (job->deadline_ < watchdogUntil_ || (!watchdogLooksOften_ && platform::TimerClock::held())) {
            // Sooner than it sleeps, or on a clock a test has held since it began to sleep.
            wake.watchdog = true;
        }
        return job->deadline_;
    }

    // Under the lock, as the watchdog finds a step's deadline passed: a running step whose work
    // renewed its bound since is listed again at its new deadline (the list stays in deadline
    // order: it goes behind every step listed before its renewal).
    bool relistRenewed(const std::shared_ptr<DiskJob>& job, DiskWatchList& list, platform::TimerClock::time_point now) {
        const auto renewedAt = job->renewedAt_.load(std::memory_order_acquire);
        if (job->phase_ != DiskJob::Phase::running || renewedAt == std::numeric_limits<platform::TimerClock::rep>::min())
            return false;
        const auto deadline = platform::TimerClock::time_point(platform::TimerClock::duration(renewedAt)) + job->step.bound;
        if (deadline <= now) return false;
        job->deadline_ = deadline;
        DiskJob* before = list.last;
        while (before && before->deadline_ > deadline) before = before->watchPrevious_;
        DiskJob* after = before ? before->watchNext_ : list.first;
        job->watchList_ = &list;
        job->watchPrevious_ = before;
        job->watchNext_ = after;
        (before ? before->watchNext_ : list.first) = job.get();
        (after ? after->watchPrevious_ : list.last) = job.get();
        job->watchedSelf_ = job;
        return true;
    }

    // Under the lock; the caller keeps a reference to the step.
    void unwatch(DiskJob& job) {
        DiskWatchList* list = job.watchList_;
        if (!list) return;
        (job.watchPrevious_ ? job.watchPrevious_->watchNext_ : list->first) = job.watchNext_;
        (job.watchNext_ ? job.watchNext_->watchPrevious_ : list->last) = job.watchPrevious_;
        job.watchList_ = nullptr;
        job.watchPrevious_ = job.watchNext_ = nullptr;
        job.watchedSelf_.reset();
    }

    void watchdog() {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::vector<PendingAnswer> answers;
            auto earliest = platform::TimerClock::time_point::max();
            const auto now = platform::TimerClock::now();
            bool listed = false;
            for (auto& [bound, list] : watchLists_) {
                while (list.first && list.first->deadline_ <= now) {
                    const std::shared_ptr<DiskJob> job = list.first->watchedSelf_;
                    unwatch(*job);
                    if (!relistRenewed(job, list, now)) boundPassed(job, now, answers);
                }
                if (!list.first) continue;
                listed = true;
                earliest = std::min(earliest, list.first->deadline_);
            }
            if (!answers.empty()) {
                lock.unlock();
                give(answers);
                lock.lock();
                continue;
            }
            if (stopping_ && !listed) break;
            // A step listed from now on ends no sooner than the shortest bound seen from now, so
            // waking then, the watchdog needs no call for it (a step with a shorter bound calls).
            if (!watchLists_.empty())
                earliest = std::min(earliest, now + std::chrono::duration_cast<platform::TimerClock::duration>(
                                                        watchLists_.begin()->first));
            watchdogUntil_ = earliest;
            watchdogLooksOften_ = platform::TimerClock::held();
            if (earliest == platform::TimerClock::time_point::max()) {
                watchdogWake_.wait(lock);
            } else {
                auto wait = earliest - now;
                if (watchdogLooksOften_) wait = std::min<platform::TimerClock::duration>(wait, heldClockLook);
                watchdogWake_.wait_for(lock, wait);
            }
        }
        watchdogRunning_ = false;
    }

    // Under the lock, as the watchdog finds a step's bound passed: the answers it and the steps
    // that may no longer wait behind it get.
    void boundPassed(const std::shared_ptr<DiskJob>& job, platform::TimerClock::time_point now,
                     std::vector<PendingAnswer>& answers) {
        switch (job->phase_) {
            case DiskJob::Phase::waiting: {
                // Its disk and path had room: what it lacked was a thread.
                const bool noThread = job->disk_->onThreads < limits_.threadsPerDisk && !holderOf(*job);
                std::erase(waiting_, job);
                job->phase_ = DiskJob::Phase::done;
                answers.push_back({job,
                                   noThread ? hostBusyText(job->step.shownPath)
                                            : unansweredText(job->step.shownPath, job->step.bound),
                                   true});
                return;
            }
            case DiskJob::Phase::running: {
                job->phase_ = DiskJob::Phase::writtenOff;
                job->writtenOffSeen_.store(true, std::memory_order_release);
                ++writtenOffRunning_;
                const bool diskStuck = ++job->disk_->writtenOff >= limits_.threadsPerDisk;
                // A walk waiting aside stops waiting, and so do the walks waiting for what it holds.
                if (asideWaiters_ > 0) placeFreed_.notify_all();
                answers.push_back({job, unansweredText(job->step.shownPath, job->step.bound)});
                leaveLine(*job, diskStuck, now, answers);
                return;
            }
            case DiskJob::Phase::writtenOff:
            case DiskJob::Phase::done: return;
        }
    }

    // Under the lock: the waiting steps that would only wait behind a written-off one: those of its
    // file, and all of its disk once its places are all written off.
    // A step whose own bound has passed too is left to it, in the same sweep.
    void leaveLine(const DiskJob& stuck, bool wholeDisk, platform::TimerClock::time_point now,
                   std::vector<PendingAnswer>& answers) {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            DiskJob& job = **it;
            const bool ofItsFile = holdsFile(stuck.file_) && sameFile(job.file_, stuck.file_);
            if ((!(wholeDisk && job.disk_ == stuck.disk_) && !ofItsFile) || job.deadline_ <= now) {
                ++it;
                continue;
            }
            job.phase_ = DiskJob::Phase::done;
            unwatch(job);
            answers.push_back({std::move(*it), stuckDiskText(job.step.shownPath), true});
            it = waiting_.erase(it);
        }
    }

    // This runner thread's view of the mount table, for the walk it runs.
    static inline thread_local ThreadMounts* threadMounts_ = nullptr;

    const Limits limits_;
    mutable std::mutex mutex_;
    // Walks waiting aside wait on it: for a place, a file, a write-off or the stop.
    std::condition_variable placeFreed_;
    std::size_t asideWaiters_ = 0;
    // Where a walk waiting aside is charged: to no disk's places.
    DiskPlaces aside_{&asideName_};
    static inline const std::string asideName_;
    std::condition_variable ended_;
    std::condition_variable watchdogWake_;
    std::mutex mountsReadMutex_;
    // The table read last, for the charge a step begins with (each thread resolves against its own).
    std::shared_ptr<const platform::MountPoints> mounts_;
    std::deque<std::shared_ptr<DiskJob>> waiting_;
    // The steps on threads, running or written off (at most threadCap).
    std::vector<DiskJob*> onThreads_;
    // By mount point; a mount's entry is kept once made (the table bounds them), so a step's
    // charge is a pointer.
    std::map<std::string, DiskPlaces, std::less<>> disks_;
    std::map<std::chrono::milliseconds, DiskWatchList> watchLists_;
    platform::TimerClock::time_point watchdogUntil_ = platform::TimerClock::time_point::max();
    bool watchdogRunning_ = false;
    // Whether its sleep is a short look at a held clock.
    bool watchdogLooksOften_ = false;
    std::size_t threads_ = 0;
    // Every thread's sleeper, those of ended threads free for new ones, and the threads asleep now
    // (the last one to sleep is handed a step first: its caches are the warmest).
    std::deque<Sleeper> sleepers_;
    std::vector<Sleeper*> freeSleepers_;
    std::vector<Sleeper*> sleeping_;
    // Threads handing back a step, which look for their next before they sleep, and the steps
    // handed to them (at most one each). The first is raised outside the lock, lowered under it.
    std::atomic<std::size_t> returning_{0};
    std::deque<std::shared_ptr<DiskJob>> handedToReturning_;
    std::size_t writtenOffRunning_ = 0;
    bool stopping_ = false;
};

DiskWorkRunner::DiskWorkRunner(Limits limits) : core_(std::make_shared<Core>(limits)) {}

DiskWorkRunner::~DiskWorkRunner() { stop(); }

void DiskWorkRunner::stop() { core_->stop(); }

void DiskWorkRunner::start(const std::shared_ptr<Core>& core, const std::shared_ptr<DiskJob>& job) { core->submit(job); }

std::string DiskWorkRunner::unansweredText(const std::string& shownPath, std::chrono::milliseconds bound) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    return "disk did not answer within " + std::to_string(seconds) + " s: " + shownPath;
}

std::string DiskWorkRunner::stuckDiskText(const std::string& shownPath) {
    return "disk not answering: " + shownPath + " (earlier calls on it are still stuck)";
}

std::string DiskWorkRunner::hostBusyText(const std::string& shownPath) {
    return "host busy: every disk-work thread is taken; try again shortly: " + shownPath;
}

bool DiskWorkRunner::renewBound() {
    DiskJob* job = diskStepOfThread;
    if (!job) return true;
    if (job->writtenOffSeen_.load(std::memory_order_acquire)) return false;
    job->renewedAt_.store(platform::TimerClock::now().time_since_epoch().count(), std::memory_order_release);
    return true;
}

std::size_t DiskWorkRunner::writtenOffOn(const std::string& path) const { return core_->writtenOffOn(path); }

std::size_t DiskWorkRunner::threads() const { return core_->threads(); }

std::size_t DiskWorkRunner::inLine() const { return core_->inLine(); }

void DiskWorkRunner::chargeTo(const std::string& path, const std::string& shownPath, bool holdsFile) {
    const std::shared_ptr<DiskJob>* job = ownedStepOfThread;
    // diskWorkThreadOf is set on the runner's own threads alone, and a step runs only on its runner's.
    // A step on one file holds that file's place from its start.
    if (!job || !diskWorkThreadOf || !(*job)->step.walks) return;
    diskWorkThreadOf->chargeWalk(*job, path, shownPath, holdsFile);
}

}  // namespace tamzil::host
