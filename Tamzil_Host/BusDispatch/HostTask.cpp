// HostTask: spawning with a bound cancellation slot and cancelling from any thread.
#include "Tamzil_Host/BusDispatch/HostTask.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

std::shared_ptr<HostTask> HostTask::spawn(const asio::any_io_executor& executor, const Body& body,
                                          FailureLog onFailure) {
    auto task = make(executor);
    task->start(body, std::move(onFailure));
    return task;
}

std::shared_ptr<HostTask> HostTask::make(const asio::any_io_executor& executor) {
    return std::shared_ptr<HostTask>(new HostTask(executor));
}

void HostTask::start(const Body& body, FailureLog onFailure) {
    asio::co_spawn(executor_, body(cancelled_),
                   asio::bind_cancellation_slot(
                       signal_->slot(),
                       [signal = signal_, onFailure = std::move(onFailure)](std::exception_ptr error) {
                           if (!error || !onFailure) return;
                           try {
                               std::rethrow_exception(error);
                           } catch (const boost::system::system_error& failure) {
                               // Cancelled while waiting on a timer or a stream: the ordinary end of a task.
                               const bool cancelled = failure.code() == asio::error::operation_aborted ||
                                                      failure.code() == asio::experimental::error::channel_cancelled;
                               if (!cancelled) onFailure(failure.what());
                           } catch (const std::exception& failure) {
                               onFailure(failure.what());
                           } catch (...) {
                               onFailure("unknown error");
                           }
                       }));
}

void HostTask::cancel() {
    if (cancelled_->exchange(true)) return;
    // The signal belongs to the task's executor; emitting it anywhere else races the task.
    asio::dispatch(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace tamzil::host
