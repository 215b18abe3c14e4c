// A cancellable task of the host: a co_spawn on one executor with its kept cancellation signal.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tamzil::host {

class HostTask {
public:
    using FailureLog = std::function<void(const std::string& description)>;

    using CancelledFlag = std::shared_ptr<const std::atomic<bool>>;
    using Body = std::function<boost::asio::awaitable<void>(CancelledFlag cancelled)>;

    // Starts the body made for this task's flag on executor; a failure other than
    // cancellation goes to onFailure.
    static std::shared_ptr<HostTask> spawn(const boost::asio::any_io_executor& executor, const Body& body,
                                           FailureLog onFailure);
    // The two halves of spawn, for a caller that must store the task before its body can run.
    static std::shared_ptr<HostTask> make(const boost::asio::any_io_executor& executor);
    void start(const Body& body, FailureLog onFailure);

    // Callable from any thread: marks the task cancelled and emits the signal on its executor.
    void cancel();
    bool isCancelled() const { return cancelled_->load(); }

private:
    explicit HostTask(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_ = std::make_shared<boost::asio::cancellation_signal>();
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tamzil::host
