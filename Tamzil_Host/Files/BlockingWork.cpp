// The one spawn behind runBlockingWork.
#include "Tamzil_Host/Files/BlockingWork.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::files {

namespace {

boost::asio::awaitable<void> callStep(std::function<void()> step) {
    step();
    co_return;
}

}  // namespace

boost::asio::awaitable<void> runBlockingStep(boost::asio::any_io_executor executor, std::function<void()> step) {
    auto onPool = callStep(std::move(step));
    auto spawned = boost::asio::co_spawn(executor, std::move(onPool), boost::asio::use_awaitable);
    co_await std::move(spawned);
}

}  // namespace tamzil::files
