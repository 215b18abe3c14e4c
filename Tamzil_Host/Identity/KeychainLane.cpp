// KeychainLane: a queue of steps drained by one task, each caller woken by its own step's timer.
#include "Tamzil_Host/Identity/KeychainLane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <exception>

namespace tamzil::identity {

namespace asio = boost::asio;

namespace {

struct QueuedStep {
    QueuedStep(const asio::any_io_executor& executor, KeychainLane::Step step)
        : step(std::move(step)), ended(executor, asio::steady_timer::time_point::max()) {}
    KeychainLane::Step step;
    // Cancelled once the step has ended, which wakes its caller.
    asio::steady_timer ended;
    bool over = false;
    std::exception_ptr failure;
};

}  // namespace

struct KeychainLane::State {
    explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}
    const asio::any_io_executor executor;
    std::deque<std::shared_ptr<QueuedStep>> queue;
    bool draining = false;
    std::atomic<std::uint64_t> asked{0};
};

namespace {

// Not bound to any caller's cancellation: a step asked runs to its end.
asio::awaitable<void> drain(std::shared_ptr<KeychainLane::State> state) {
    while (!state->queue.empty()) {
        const auto next = state->queue.front();
        state->queue.pop_front();
        try {
            co_await next->step();
        } catch (...) {
            next->failure = std::current_exception();
        }
        // What the step awaited may have resumed it elsewhere; the lane goes on on its executor.
        co_await asio::dispatch(state->executor, asio::use_awaitable);
        next->step = nullptr;
        next->over = true;
        next->ended.cancel();
    }
    state->draining = false;
}

}  // namespace

KeychainLane::KeychainLane(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

std::uint64_t KeychainLane::asked() const { return state_->asked.load(); }

asio::awaitable<void> KeychainLane::run(Step step) {
    const auto queued = std::make_shared<QueuedStep>(state_->executor, std::move(step));
    state_->queue.push_back(queued);
    ++state_->asked;
    if (!state_->draining) {
        state_->draining = true;
        asio::co_spawn(state_->executor, drain(state_), asio::detached);
    }
    while (!queued->over) {
        boost::system::error_code woken;
        co_await queued->ended.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (queued->failure) std::rethrow_exception(queued->failure);
}

}  // namespace tamzil::identity
