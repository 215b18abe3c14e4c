#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace tamzil::testing {

// An io_context running on its own thread for the length of a test. run()
// drives one coroutine to its end and gives its result, or fails the wait
// after a deadline instead of hanging the suite.
class IoThread {
public:
    static constexpr std::chrono::seconds defaultDeadline{10};

    // How long the end of a test waits for work still under way (a detached task, a
    // child's wait on another pool) before it stops the loop anyway.
    static constexpr std::chrono::seconds settleDeadline{3};

    IoThread()
        : work_(boost::asio::make_work_guard(context_)), thread_([this] {
              context_.run();
              ranOut_.set_value();
          }) {}
    ~IoThread() {
        // Work still counted on the loop would otherwise come back to a destroyed one.
        work_.reset();
        if (ranOut_.get_future().wait_for(settleDeadline) != std::future_status::ready) context_.stop();
        thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    template <typename T>
    T run(boost::asio::awaitable<T> operation, std::chrono::milliseconds deadline = defaultDeadline) {
        auto future = boost::asio::co_spawn(context_, std::move(operation), boost::asio::use_future);
        if (future.wait_for(deadline) != std::future_status::ready)
            throw std::runtime_error("operation did not finish before the deadline");
        return future.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::promise<void> ranOut_;
    std::thread thread_;
};

}  // namespace tamzil::testing
