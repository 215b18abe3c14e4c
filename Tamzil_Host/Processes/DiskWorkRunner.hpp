// Runs disk work on threads of its own, each step within a bound, so a disk that stops answering costs only the calls that touch it.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/LoopEndWatch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    // Absolute and standardized: its text alone tells the disk (the mount) it waits on.
    std::string path;
    // The path named in the step's errors, as its caller knows it.
    std::string shownPath;
    std::chrono::milliseconds bound{10'000};
};

class DiskWorkRunner;

// A step handed to the runner, with its caller's bound timer. The runner's fields are
// guarded by the runner's lock; the timer is touched on the caller's executor only.
class DiskJob : public bus::LoopEndListener, public std::enable_shared_from_this<DiskJob> {
public:
    DiskJob(DiskStep step, WorkStartBy startBy) : step(std::move(step)), startBy(startBy) {}

    // On a runner thread: runs the step and answers its caller with its end, unless the
    // caller was answered already.
    virtual void perform() = 0;
    // Answers the caller with failure, unless it was answered already.
    virtual void answer(std::exception_ptr failure) = 0;

    const DiskStep step;
    const WorkStartBy startBy;

protected:
    // On the caller's executor once the answer is there: the bound is no longer needed.
    void endBound() {
        if (bound_) bound_->cancel();
    }

    std::optional<platform::Timer> bound_;

private:
    friend class DiskWorkRunner;
    enum class Phase { waiting, running, writtenOff, done };
    Phase phase_ = Phase::waiting;
    std::string disk_;
};

// The disk work of calls that name a path (the fs rows): each step runs on a thread of the
// runner while its caller's executor races its end against a timer (`boundWaitName`, on the
// `TimerClock`). At the bound the caller is answered UNAVAILABLE with the path its step waits
// on; a step still running then is written off: its thread stays in the kernel as long as
// the disk keeps it, and counts against its disk, not against anyone else's work, since a
// step that finds no free thread gets a new one (up to `threadCap`). One disk (its mount)
// holds at most `threadsPerDisk` threads at once; its further steps wait in line, answered at
// their bound if no place frees, and once all its places are written off its new steps are
// refused at once until one of them returns.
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

    // Ends the runner: no more steps begin, waiting ones are answered "cancelled", and the
    // steps under way are waited for, at most stopWait, except written-off ones; the threads
    // of those not ended by then are let go, as written-off ones are (their answers reach a
    // loop only while it stands). Idempotent; on one of the runner's own threads it waits for none.
    void stop();

    // The answer at a step's bound, and the refusal of a disk whose places are all written off.
    static std::string unansweredText(const std::string& shownPath, std::chrono::milliseconds bound);
    static std::string stuckDiskText(const std::string& shownPath);

    // The written-off steps still in the kernel on the disk (mount) of the path.
    std::size_t writtenOffOn(const std::string& path) const;
    // The runner's threads now.
    std::size_t threads() const;

    class Core;

private:
    static void start(const std::shared_ptr<Core>& core, const std::shared_ptr<DiskJob>& job,
                      const boost::asio::any_io_executor& callerExecutor);

    template <class Handler, class Work, class Stored>
    class JobFor;

    std::shared_ptr<Core> core_;
};

template <class Handler, class Work, class Stored>
class DiskWorkRunner::JobFor final : public DiskJob {
public:
    JobFor(Handler handler, Work work, DiskStep step, WorkStartBy startBy)
        : DiskJob(std::move(step), startBy), handler_(std::move(handler)), work_(std::move(work)) {}

    boost::asio::any_io_executor loopExecutor() const { return boost::asio::get_associated_executor(*handler_); }

    void perform() override {
        std::exception_ptr failure;
        std::optional<Stored> result;
        try {
            refuseWhenLate(startBy);
            if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
                work_();
                result.emplace(true);
            } else {
                result.emplace(work_());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        deliver(failure, std::move(result));
    }

    void answer(std::exception_ptr failure) override { deliver(failure, std::nullopt); }

    // The caller's loop ends first: its handler and timer go on the loop's own thread.
    void loopEnded() override {
        std::optional<Handler> dropped;
        {
            std::lock_guard lock(mutex_);
            if (handler_) dropped.emplace(std::move(*handler_));
            handler_.reset();
        }
        bound_.reset();
    }

private:
    void deliver(std::exception_ptr failure, std::optional<Stored> result) {
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        const auto executor = boost::asio::get_associated_executor(*handler_);
        auto self = std::static_pointer_cast<JobFor>(shared_from_this());
        boost::asio::post(executor, [self = std::move(self), handler = std::move(*handler_), failure,
                                     result = std::move(result)]() mutable {
            self->endBound();
            std::move(handler)(failure, std::move(result));
        });
        handler_.reset();
    }

    std::mutex mutex_;
    std::optional<Handler> handler_;
    Work work_;
};

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> DiskWorkRunner::run(DiskStep step, Work work, WorkStartBy startBy) {
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto initiation = [core = core_, &step, startBy](auto handler, Work owned) {
        using Job = JobFor<decltype(handler), Work, Stored>;
        auto job = std::make_shared<Job>(std::move(handler), std::move(owned), std::move(step), startBy);
        const auto executor = job->loopExecutor();
        bus::LoopEndWatch::of(executor).add(job);
        start(core, job, executor);
    };
    std::optional<Stored> result =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(std::exception_ptr, std::optional<Stored>)>(
            std::move(initiation), boost::asio::use_awaitable, std::move(work));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace tamzil::host
