// The completion of one router registration, awaited by the request clean-up of its run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>

namespace tamzil::agents {

class RegistrationTask {
public:
    explicit RegistrationTask(const boost::asio::any_io_executor& executor) : done_(executor, 1) {}

    void complete() { done_.try_send(boost::system::error_code()); }
    // Returns once complete() was called; one waiter.
    boost::asio::awaitable<void> completion();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

}  // namespace tamzil::agents
