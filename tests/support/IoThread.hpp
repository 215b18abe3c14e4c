#pragma once

#include "Platform/Files/DiskCallRestriction.hpp"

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
// after a deadline instead of hanging the suite. Its thread is marked as the host's loops are:
// a disk call made on it fails the case.
class IoThread {
public:
    static constexpr std::chrono::seconds defaultDeadline{30};

    IoThread()
        : work_(boost::asio::make_work_guard(context_)), thread_([this] {
              platform::DiskCallRestriction::markThisThread("a test's I/O loop");
              context_.run();
              ranOut_.set_value();
          }) {}
    ~IoThread() {
        work_.reset();
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    // Lets the work still under way finish (a detached task, a wait on another pool that
    // will come back to this loop), then ends the loop; after the deadline it stops it anyway.
    // A fixture calls it first in its destructor, while everything that work uses is there.
    void settle(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        if (!thread_.joinable()) return;
        work_.reset();
        if (ranOut_.get_future().wait_for(deadline) != std::future_status::ready) context_.stop();
        thread_.join();
    }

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
