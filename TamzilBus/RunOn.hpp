// Runs a coroutine on another executor (a strand, a pool) and awaits its result there, passing the
// caller's cancellation on to it safely.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace tamzil::bus {

namespace run_on_detail {

template <class Work>
struct Result {
    using type = typename Result<std::invoke_result_t<Work&>>::type;
};
template <class T, class Executor>
struct Result<boost::asio::awaitable<T, Executor>> {
    using type = T;
};

// The caller's cancellation, held for as long as anything may still pass it on.
struct Relay {
    boost::asio::cancellation_signal signal;
};

}  // namespace run_on_detail

// In place of `co_spawn(executor, work, use_awaitable)`. Boost 1.81's co_spawn passes a caller's
// cancellation to the other executor through a bare pointer into the caller's slot, and the caller
// frees that slot as soon as it resumes: a cancellation that lands while the finished work's result
// is on its way back then reaches a destroyed handler. Here the slot the work listens on belongs
// to a relay that every forwarded cancellation keeps alive.
template <class Executor, class Work>
    requires(!std::is_convertible_v<Executor&, boost::asio::execution_context&>)
boost::asio::awaitable<typename run_on_detail::Result<std::remove_cvref_t<Work>>::type> runOn(Executor executor,
                                                                                                Work work) {
    namespace asio = boost::asio;
    auto callerSlot = (co_await asio::this_coro::cancellation_state).slot();
    if (!callerSlot.is_connected()) co_return co_await asio::co_spawn(executor, std::move(work), asio::use_awaitable);
    auto relay = std::make_shared<run_on_detail::Relay>();
    // The work's own forwarding runs inline here, on its executor, while the relay is held.
    callerSlot.assign([relay, executor](asio::cancellation_type type) {
        asio::dispatch(executor, [relay, type] { relay->signal.emit(type); });
    });
    co_return co_await asio::co_spawn(executor, std::move(work),
                                      asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
}

// On a context (a pool): on its executor.
template <class Context, class Work>
    requires std::is_convertible_v<Context&, boost::asio::execution_context&>
auto runOn(Context& context, Work work) {
    return runOn(context.get_executor(), std::move(work));
}

}  // namespace tamzil::bus
