// Runs a blocking piece of work on another executor (a thread pool) and resumes the caller on its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

namespace tamzil::files {

// Runs step on the executor; the caller resumes on its own executor, with the
// exception step threw, if any. Kept out of line so that the spawning machinery is
// compiled once, not once per result type.
boost::asio::awaitable<void> runBlockingStep(boost::asio::any_io_executor executor, std::function<void()> step);

// The work's exceptions reach the awaiting caller unchanged. (Every temporary
// is a named local: g++ 12 can destroy temporaries of a co_await's full
// expression twice.)
template <class Result>
boost::asio::awaitable<Result> runBlockingWork(boost::asio::any_io_executor executor, std::function<Result()> work) {
    std::optional<Result> result;
    std::function<void()> step = [&result, &work] { result.emplace(work()); };
    co_await runBlockingStep(std::move(executor), std::move(step));
    co_return std::move(*result);
}

}  // namespace tamzil::files
