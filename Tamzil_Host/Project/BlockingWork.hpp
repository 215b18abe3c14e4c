// Moves a blocking step (a walk, file reads, a child wait) off the I/O threads and back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace tamzil::project {

// Runs work() on a thread of the blocking pool and resumes the caller on its own
// executor with the result, or with the exception work() threw.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runBlocking(boost::asio::any_io_executor pool, Work work) {
    using Result = std::invoke_result_t<Work&>;
    const auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(boost::asio::bind_executor(pool, boost::asio::use_awaitable));
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        result.emplace(work());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

}  // namespace tamzil::project
