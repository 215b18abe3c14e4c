// Moves a blocking step (a walk, file reads, a database query) off the I/O threads and back, unless its caller gave up meanwhile.
#pragma once

#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"
#include "Tamzil_Host/Processes/WorkStartBy.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace tamzil::host {

// Runs work() on a thread of the pool whose executor is given and resumes the caller on its
// own executor with the result, or with the exception work() threw. Work whose thread is
// free only after startBy is not run: the caller gets the budget's refusal instead. The
// result goes back only while the caller's loop stands, never to a loop already gone.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runBlockingWork(boost::asio::any_io_executor pool, Work work,
                                                                     WorkStartBy startBy = std::nullopt) {
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto kept = co_await awaitPoolWork(
        std::move(pool),
        [work = std::move(work)]() mutable -> std::optional<Stored> {
            if constexpr (std::is_void_v<Result>) {
                work();
                return true;
            } else {
                return std::optional<Stored>(work());
            }
        },
        startBy);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*kept);
}

}  // namespace tamzil::host
