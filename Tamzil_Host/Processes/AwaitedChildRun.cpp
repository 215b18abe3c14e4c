// A child's outputs, input, time-out and end, all as handlers on one strand; the coroutine only awaits the end.
#include "Tamzil_Host/Processes/AwaitedChildRun.hpp"

#include "Tamzil_Host/Processes/ChildReap.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

// How often the end is looked for when the end descriptor cannot be awaited.
constexpr std::chrono::milliseconds endPollPeriod{20};

}  // namespace

// The awaiting coroutine's cancellation, as a filter on the run's own: it cancels none of the
// run's waits (a read, the time-out or the end cut short between two steps would leave the child
// unread or unreaped); it ends the child as the time-out does, and the run answers once the child
// is reaped.
class AwaitedChildRun::EndOnCancel {
public:
    explicit EndOnCancel(std::weak_ptr<AwaitedChildRun> run) : run_(std::move(run)) {}

    asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return type;
        if (const auto run = run_.lock())
            asio::dispatch(run->timeout_.get_executor(), [run] {
                if (run->reaped_ || run->endedForCaller_) return;
                run->endedForCaller_ = true;
                run->timeout_.cancel();
                run->endChild();
            });
        return asio::cancellation_type::none;
    }

private:
    std::weak_ptr<AwaitedChildRun> run_;
};

asio::awaitable<ProcessRunnerResult> AwaitedChildRun::watch(ChildLaunch launch, int endFd, ProcessRunner::Options options) {
    const auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<AwaitedChildRun> run(new AwaitedChildRun(executor, std::move(launch), endFd, std::move(options)));
    co_await asio::this_coro::reset_cancellation_state(EndOnCancel(run));
    ProcessRunnerResult result = co_await run->untilEnd();
    if (run->endedForCaller_) throw boost::system::system_error(asio::error::operation_aborted, "child process run");
    co_return result;
}

AwaitedChildRun::AwaitedChildRun(const asio::any_io_executor& executor, ChildLaunch launch, int endFd,
                                 ProcessRunner::Options options)
    : launch_(std::move(launch)), options_(std::move(options)), outputs_{asio::posix::stream_descriptor(executor),
                                                                         asio::posix::stream_descriptor(executor)},
      input_(executor), exit_(executor, endFd), timeout_(executor, ProcessRunner::timeoutWaitName),
      killGrace_(executor, ProcessRunner::killGraceWaitName), drainGrace_(executor), endPoll_(executor) {
    outputs_[0].assign(launch_.takeStdout());
    outputs_[1].assign(launch_.takeStderr());
    if (options_.input) {
        const int fd = launch_.takeStdin();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        input_.assign(fd);
        unsent_ = *options_.input;
    }
}

AwaitedChildRun::~AwaitedChildRun() {
    if (reaped_ || !launch_.started() || ChildReap::ifEnded(launch_.pid()).ended) return;
    // The run's handlers were dropped with their loop: the child goes too, reaped off this thread.
    launch_.sendSignal(SIGKILL);
    asio::post(ProcessRunner::blockingPool(), [pid = launch_.pid()] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    });
}

asio::awaitable<ProcessRunnerResult> AwaitedChildRun::untilEnd() {
    read(0);
    read(1);
    feedInput();
    armTimeout();
    co_await untilReaped();
    if (openOutputs_ > 0) {
        // A background grandchild may hold the pipes open: read on for a while only.
        drainGrace_.expires_after(ProcessRunner::readerGrace);
        boost::system::error_code ended;
        co_await drainGrace_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
    closeAll();
    co_return std::move(result_);
}

// The end descriptor's readiness is a hint (see ChildReap): only waitpid, asked without
// blocking, tells the end, so a wake before it leaves the strand free to read the outputs.
asio::awaitable<void> AwaitedChildRun::untilReaped() {
    while (!reapIfEnded()) {
        boost::system::error_code error;
        if (exit_.is_open()) {
            co_await exit_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
            if (!error) continue;
            // The end cannot be awaited: end the child rather than wait for it without a sign.
            launch_.sendSignal(SIGKILL);
            exit_.close(error);
        }
        endPoll_.expires_after(endPollPeriod);
        co_await endPoll_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
}

bool AwaitedChildRun::reapIfEnded() {
    const ChildReap reap = ChildReap::ifEnded(launch_.pid());
    if (!reap.ended) return false;
    reaped_ = true;
    timeout_.cancel();
    killGrace_.cancel();
    if (reap.waitStatus) result_.recordEnd(*reap.waitStatus);
    return true;
}

void AwaitedChildRun::read(std::size_t index) {
    outputs_[index].async_read_some(
        asio::buffer(buffers_[index]), [self = shared_from_this(), index](const boost::system::error_code& error, std::size_t count) {
            if (count > 0) self->keep(index, count);
            if (!error) return self->read(index);
            if (--self->openOutputs_ == 0) self->drainGrace_.cancel();
        });
}

// What fits under the limit, once the caller has made room for it; a run out of room keeps no
// more of either output, and its child goes on to its end as it would.
void AwaitedChildRun::keep(std::size_t index, std::size_t count) {
    std::string& sink = index == 0 ? result_.stdout : result_.stderr;
    if (result_.outOfRoom || sink.size() >= options_.outputLimit) return;
    const std::size_t kept = std::min(count, options_.outputLimit - sink.size());
    if (options_.makeRoom) {
        const std::string& other = index == 0 ? result_.stderr : result_.stdout;
        if (!options_.makeRoom(sink, kept, other.capacity() + sizeof(buffers_))) {
            result_.outOfRoom = true;
            return;
        }
    }
    sink.append(buffers_[index].data(), kept);
}

void AwaitedChildRun::feedInput() {
    if (!input_.is_open()) return;
    if (unsent_.empty()) {
        input_.close();
        return;
    }
    input_.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->reaped_) return;
        const long written = writeWithoutPipeSignal(self->input_.native_handle(), self->unsent_);
        if (written > 0) self->unsent_.remove_prefix(static_cast<std::size_t>(written));
        if (written < 0 && errno != EAGAIN && errno != EINTR) self->unsent_ = {};
        self->feedInput();
    });
}

// SIGTERM at the time-out, SIGKILL a grace later; never after the child was reaped.
void AwaitedChildRun::armTimeout() {
    timeout_.expires_after(options_.timeout);
    timeout_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->reaped_) return;
        self->result_.timedOut = true;
        self->endChild();
    });
}

void AwaitedChildRun::endChild() {
    if (ending_) return;
    ending_ = true;
    launch_.sendSignal(SIGTERM);
    armKillGrace();
}

void AwaitedChildRun::armKillGrace() {
    killGrace_.expires_after(ProcessRunner::killGrace);
    killGrace_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->reaped_) return;
        self->launch_.sendSignal(SIGKILL);
    });
}

void AwaitedChildRun::closeAll() {
    boost::system::error_code ignored;
    for (auto& output : outputs_) output.close(ignored);
    input_.close(ignored);
    exit_.close(ignored);
    drainGrace_.cancel();
    endPoll_.cancel();
}

}  // namespace tamzil::host
