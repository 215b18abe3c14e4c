// Runs a blocking piece of work on another executor (a thread pool) and resumes the caller on its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace tamzil::files {

namespace detail {

template <class Result>
boost::asio::awaitable<Result> callBlocking(std::function<Result()> work) {
    co_return work();
}

}  // namespace detail

// The work's exceptions reach the awaiting caller unchanged. (Every temporary
// is a named local: g++ 12 can destroy temporaries of a co_await's full
// expression twice.)
template <class Result>
boost::asio::awaitable<Result> runBlockingWork(boost::asio::any_io_executor executor, std::function<Result()> work) {
    auto onPool = detail::callBlocking<Result>(std::move(work));
    auto spawned = boost::asio::co_spawn(executor, std::move(onPool), boost::asio::use_awaitable);
    Result result = co_await std::move(spawned);
    co_return result;
}

}  // namespace tamzil::files
