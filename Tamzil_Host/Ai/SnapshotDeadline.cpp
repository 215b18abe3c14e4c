// The model's call raced against a timer; the loser is cancelled.
#include "Tamzil_Host/Ai/SnapshotDeadline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tamzil::ai {

namespace asio = boost::asio;

namespace {

// A failure is a result here, so that it wins the race as surely as a value does.
template <class T>
struct AiRaceOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
asio::awaitable<AiRaceOutcome<T>> aiCaptured(asio::awaitable<T> work) {
    AiRaceOutcome<T> outcome;
    try {
        T value = co_await std::move(work);
        outcome.value = std::move(value);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// True when the limit passed, false when the wait was cancelled; never throws, since
// Boost 1.81's awaitable operators cannot carry an exception.
asio::awaitable<bool> aiExpiry(std::chrono::steady_clock::duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    boost::system::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

template <class T>
asio::awaitable<T> aiWithin(asio::awaitable<T> work, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto race = aiCaptured(std::move(work)) || aiExpiry(limit);
    auto winner = co_await std::move(race);
    if (winner.index() == 1) {
        if (std::get<1>(winner)) throw GenerationTimedOut();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto& outcome = std::get<0>(winner);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

}  // namespace

asio::awaitable<std::optional<std::string>> nextSnapshotWithin(LanguageModelSnapshots& snapshots,
                                                               std::chrono::steady_clock::duration limit) {
    return aiWithin(snapshots.next(), limit);
}

asio::awaitable<std::string> respondWithin(LanguageModel& model, std::optional<std::string> instructions,
                                           std::string prompt, LanguageModelOptions options,
                                           std::chrono::steady_clock::duration limit) {
    return aiWithin(model.respond(std::move(instructions), std::move(prompt), options), limit);
}

}  // namespace tamzil::ai
