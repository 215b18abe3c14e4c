// Runs disk work on threads of its own, each step within a bound, so a disk that stops answering costs only the calls that touch it.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcBudget.hpp"
#include "Platform/SystemFacts/LoopEndWatch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <utility>

namespace tamzil::host {

// A disk step's refusal: a bus error of its code, whose text is the message alone, as the
// log lines that quote a failed step show it.
class DiskWorkError : public bus::BusError {
public:
    DiskWorkError(std::string message, bus::BusErrorCode code)
        : bus::BusError(bus::BusError::application(std::move(message), code)) {}
    const char* what() const noexcept override { return detail().c_str(); }
};

// One step of disk work: where it works, what its caller is told when the disk does not
// answer, and how long it may take.
struct DiskStep {
    // Absolute and standardized. Its text is where the step begins charged; the step itself
    // finds the mount the path really is in (links followed) before its work, on its thread.
    std::string path;
    // The path named in the step's errors, as its caller knows it.
    std::string shownPath;
    std::chrono::milliseconds bound{10'000};
    // The step walks what lies below its path (or queries a database there) rather than
    // working on that one file: it holds no file until its work opens one (chargeTo), so it
    // shares its path with other steps, neither waiting for them nor refused for theirs.
    bool walks = false;
};

class DiskWorkRunner;
// The runner's count of one disk's places, and its list of the steps its watchdog keeps.
struct DiskPlaces;
struct DiskWatchList;

// The file a step holds its place on: the text of its path until the step's own look-up finds
// its (device, inode).
struct DiskFileKey {
    std::string text;
    dev_t device = 0;
    ino_t inode = 0;
    bool identified = false;
};

// A step handed to the runner. The runner's fields are guarded by the runner's lock.
class DiskJob {
public:
    DiskJob(DiskStep step, WorkStartBy startBy) : step(std::move(step)), startBy(startBy) {}
    virtual ~DiskJob() = default;

    // On a runner thread: runs the step and keeps its end.
    virtual void perform() = 0;
    // On the same thread after perform: answers the caller with that end, unless the caller
    // was answered already (the answer reaches its loop only while the loop stands).
    virtual void deliverOutcome() = 0;
    // Answers the caller with failure, unless it was answered already.
    virtual void answer(std::exception_ptr failure) = 0;
    // Drops the work and what it captured, outside the runner's lock, once it has run or never
    // will: before its caller is answered and before the step counts as ended, so whoever waits
    // for either (and then ends the caller's loop) finds nothing of the caller's still held.
    virtual void letGoWork() = 0;

    const DiskStep step;
    const WorkStartBy startBy;

private:
    friend class DiskWorkRunner;
    enum class Phase { waiting, running, writtenOff, done };
    Phase phase_ = Phase::waiting;
    DiskPlaces* disk_ = nullptr;
    // The file the step holds its place on; none for a walk between files.
    DiskFileKey file_;
    // The watchdog's list: the step's deadline, its neighbours, and the step itself kept alive
    // while it is listed.
    platform::TimerClock::time_point deadline_{};
    DiskWatchList* watchList_ = nullptr;
    DiskJob* watchPrevious_ = nullptr;
    DiskJob* watchNext_ = nullptr;
    std::shared_ptr<DiskJob> watchedSelf_;
    // Set by the step's own thread, without the lock: when its work last began its bound again
    // (the clock's count; lowest: never), and whether the watchdog wrote it off.
    std::atomic<platform::TimerClock::rep> renewedAt_{std::numeric_limits<platform::TimerClock::rep>::min()};
    std::atomic<bool> writtenOffSeen_{false};
};

// The disk work of calls that name a path (the fs rows): each step runs on a thread of the
// runner, and one watchdog thread answers every step whose bound (on the `TimerClock`, each
// wait noted as `boundWaitName`) passes first: UNAVAILABLE with the path its step waits on.
// A step still running then is written off: its thread stays in the kernel as long as the disk
// keeps it, and counts against its disk and its path, not against anyone else's work.
// A step is charged to the disk (mount) its path really is in: it begins charged to the mount
// of its path's text, and on its thread, before its work, it looks at its path (the mount
// table read again when the kernel says it changed; links followed a component at a time),
// its charge moving to each mount before a look-up touches it; a look-up that hangs is still
// one place, of the disk it hangs on. One disk holds at most `threadsPerDisk` threads at once
// and one file (that of a step on one file, or the one a walk is on) at most one: further steps wait in line,
// answered at their bound if no place frees. A step on a file whose earlier step is written
// off, or on a disk whose places are all written off, is refused at once without taking a
// place, so one stuck file costs one place. A disk with written-off steps may use threads only up to `threadCap` less one disk's
// places, so a disk with none always finds a thread; a step that finds none, ever, is told
// the host is busy. A file is told by its (device, inode), which the step's own look-up finds
// before its work (links and hard links to one file share its place); until then by its path's
// text. A walk moves its charge as it opens each entry (chargeTo).
class DiskWorkRunner {
public:
    struct Limits {
        // Threads kept waiting for work when there is none.
        std::size_t keptThreads = 4;
        // Threads one disk may hold at once, its written-off ones included.
        std::size_t threadsPerDisk = 4;
        // Threads of all disks together.
        std::size_t threadCap = 64;
        // How long stop waits for the steps under way before it lets their threads go.
        std::chrono::milliseconds stopWait{2000};
        // Steps one disk may have waiting in line; past it a step is refused as the host's busy
        // calls are. Callers that wait here give back their place in the bus's budget.
        std::size_t linePerDisk = 256;
    };
    static constexpr const char* boundWaitName = "disk work bound";

    explicit DiskWorkRunner(Limits limits);
    ~DiskWorkRunner();
    DiskWorkRunner(const DiskWorkRunner&) = delete;
    DiskWorkRunner& operator=(const DiskWorkRunner&) = delete;

    // Runs work() on a thread of the runner and resumes the caller on its own executor
    // with its result or the exception it threw; at the step's bound, with the error that
    // names its path instead. Work that finds a thread only after startBy is not run: the
    // caller gets the budget's refusal. work() must own what it uses: a written-off step
    // may end after its caller, and its caller's services, are gone.
    template <class Work>
    boost::asio::awaitable<std::invoke_result_t<Work&>> run(DiskStep step, Work work,
                                                           WorkStartBy startBy = std::nullopt);

    // Called by a step's work on its runner thread: the step's bound begins again from now, so a
    // step that carries many small pieces (a folder's files) gives each its own bound, with one
    // place and one watch for them all. False once the step was written off (its caller has been
    // answered): the work stops before its next piece. Outside a step's work it does nothing.
    static bool renewBound();

    // Called by a walk's work on its runner thread as it opens an entry (a file, a folder): the
    // rest of the step is charged to the mount that path really is in, and holds the place of that
    // file alone, as a step on one file does. Waits, within the step's bound and out of any disk's
    // places, for a place there; the look-up that finds the file's (device, inode) is itself one
    // place of the disk it may hang on. Throws the stuck disk's refusal, naming shownPath, for a
    // mount whose places are all written off or a file whose holder is; throws once the step was
    // written off. Outside a step's work it does nothing.
    // A folder the walk reads is charged to its mount alone: walks of one tree share its folders.
    static void chargeTo(const std::string& path, const std::string& shownPath, bool holdsFile = true);

    // Ends the runner: no more steps begin, waiting ones are answered "cancelled", and the
    // steps under way are waited for, at most stopWait, except written-off ones; the threads
    // of those not ended by then are let go, as written-off ones are (their answers reach a
    // loop only while it stands). Idempotent; on one of the runner's own threads it waits for none.
    void stop();

    // The answer at a step's bound, the refusal of a stuck path or of a disk whose places are
    // all written off, and the answer of a step that found no thread.
    static std::string unansweredText(const std::string& shownPath, std::chrono::milliseconds bound);
    static std::string stuckDiskText(const std::string& shownPath);
    static std::string hostBusyText(const std::string& shownPath);
    // A step refused at a disk whose line is full.
    static constexpr const char* lineFullText = bus::BusRpcBudget::refusalText;

    // The written-off steps still in the kernel on the disk (mount) of the path's text.
    std::size_t writtenOffOn(const std::string& path) const;
    // The runner's threads now.
    std::size_t threads() const;
    // The steps waiting in line for a place now.
    std::size_t inLine() const;

    class Core;

private:
    static void start(const std::shared_ptr<Core>& core, const std::shared_ptr<DiskJob>& job);

    template <class Handler, class Work, class Stored>
    class JobFor;

    std::shared_ptr<Core> core_;
};

// A service's dependencies with the runner they name, or with a runner of their own when they name none.
template <class Dependencies>
Dependencies withDiskWork(Dependencies dependencies) {
    if (!dependencies.diskWork) dependencies.diskWork = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});
    return dependencies;
}

template <class Handler, class Work, class Stored>
class DiskWorkRunner::JobFor final : public DiskJob {
public:
    using HandBack = PoolWorkHandBack<Handler, std::optional<Stored>>;

    JobFor(Handler handler, Work work, DiskStep step, WorkStartBy startBy)
        : DiskJob(std::move(step), startBy), handBack_(std::move(handler)), work_(std::move(work)) {}

    // The step and its hand-back in one allocation: the loop's end watch holds the hand-back
    // through the step's own count.
    static std::shared_ptr<JobFor> make(Handler handler, Work work, DiskStep step, WorkStartBy startBy) {
        auto job = std::make_shared<JobFor>(std::move(handler), std::move(work), std::move(step), startBy);
        platform::LoopEndWatch::of(job->handBack_.loopExecutor()).add(std::shared_ptr<HandBack>(job, &job->handBack_));
        return job;
    }

    void perform() override { captureWork(*work_, startBy, result_, failure_); }

    // The result and the failure leave the step with the answer, whether or not it still reaches the caller.
    void deliverOutcome() override {
        handBack_.complete(std::exchange(failure_, nullptr), std::exchange(result_, std::nullopt));
    }

    void answer(std::exception_ptr failure) override { handBack_.complete(failure, std::nullopt); }

    void letGoWork() override { work_.reset(); }

private:
    HandBack handBack_;
    std::optional<Work> work_;
    // Kept by perform for deliverOutcome, on the runner thread alone.
    std::optional<Stored> result_;
    std::exception_ptr failure_;
};

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> DiskWorkRunner::run(DiskStep step, Work work, WorkStartBy startBy) {
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto initiation = [core = core_, &step, startBy](auto handler, Work owned) {
        using Job = JobFor<decltype(handler), Work, Stored>;
        start(core, Job::make(std::move(handler), std::move(owned), std::move(step), startBy));
    };
    std::optional<Stored> result =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(std::exception_ptr, std::optional<Stored>)>(
            std::move(initiation), boost::asio::use_awaitable, std::move(work));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace tamzil::host
