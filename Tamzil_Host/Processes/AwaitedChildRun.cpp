// A child's outputs, input, time-out and end, all as handlers on one strand; the coroutine only awaits the end.
#include "Tamzil_Host/Processes/AwaitedChildRun.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

namespace tamzil::host {

namespace asio = boost::asio;

asio::awaitable<ProcessRunnerResult> AwaitedChildRun::watch(ChildLaunch launch, int pidFd, ProcessRunner::Options options) {
    const auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<AwaitedChildRun> run(new AwaitedChildRun(executor, std::move(launch), pidFd, std::move(options)));
    ProcessRunnerResult result = co_await run->untilEnd();
    co_return result;
}

AwaitedChildRun::AwaitedChildRun(const asio::any_io_executor& executor, ChildLaunch launch, int pidFd,
                                 ProcessRunner::Options options)
    : launch_(std::move(launch)), options_(std::move(options)), outputs_{asio::posix::stream_descriptor(executor),
                                                                         asio::posix::stream_descriptor(executor)},
      input_(executor), exit_(executor, pidFd), timeout_(executor, ProcessRunner::timeoutWaitName),
      killGrace_(executor, ProcessRunner::killGraceWaitName), drainGrace_(executor) {
    outputs_[0].assign(launch_.takeStdout());
    outputs_[1].assign(launch_.takeStderr());
    if (options_.input) {
        const int fd = launch_.takeStdin();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        input_.assign(fd);
        unsent_ = *options_.input;
    }
}

asio::awaitable<ProcessRunnerResult> AwaitedChildRun::untilEnd() {
    read(0);
    read(1);
    feedInput();
    armTimeout();
    boost::system::error_code waitError;
    co_await exit_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, waitError));
    // The end cannot be seen: end the child rather than wait on the strand for ever.
    if (waitError) launch_.sendSignal(SIGKILL);
    reap();
    if (openOutputs_ > 0) {
        // A background grandchild may hold the pipes open: read on for a while only.
        drainGrace_.expires_after(ProcessRunner::readerGrace);
        boost::system::error_code ended;
        co_await drainGrace_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
    closeAll();
    co_return std::move(result_);
}

void AwaitedChildRun::read(std::size_t index) {
    outputs_[index].async_read_some(
        asio::buffer(buffers_[index]), [self = shared_from_this(), index](const boost::system::error_code& error, std::size_t count) {
            std::string& sink = index == 0 ? self->result_.stdout : self->result_.stderr;
            if (count > 0) ProcessRunner::appendWithinLimit(sink, self->buffers_[index].data(), count, self->options_.outputLimit);
            if (!error) return self->read(index);
            if (--self->openOutputs_ == 0) self->drainGrace_.cancel();
        });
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
        self->launch_.sendSignal(SIGTERM);
        self->armKillGrace();
    });
}

void AwaitedChildRun::armKillGrace() {
    killGrace_.expires_after(ProcessRunner::killGrace);
    killGrace_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->reaped_) return;
        self->launch_.sendSignal(SIGKILL);
    });
}

void AwaitedChildRun::reap() {
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(launch_.pid(), &status, 0);
    } while (waited < 0 && errno == EINTR);
    reaped_ = true;
    timeout_.cancel();
    killGrace_.cancel();
    if (waited == launch_.pid()) result_.recordEnd(status);
}

void AwaitedChildRun::closeAll() {
    boost::system::error_code ignored;
    for (auto& output : outputs_) output.close(ignored);
    input_.close(ignored);
    exit_.close(ignored);
    drainGrace_.cancel();
}

}  // namespace tamzil::host
