// Awaiting a registration's completion.
#include "Tamzil_Host/Agents/Runs/RegistrationTask.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::agents {

boost::asio::awaitable<void> RegistrationTask::completion() {
    boost::system::error_code ignored;
    co_await done_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace tamzil::agents
