// Interrupts a buffered local read once the exchange's time-out has passed.
#include "Tamzil_Host/Preview/PreviewExchangeDeadline.hpp"

#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"

#include <boost/beast/core/error.hpp>

#include <algorithm>

namespace tamzil::host {

PreviewExchangeDeadline::PreviewExchangeDeadline(const boost::asio::any_io_executor& executor,
                                                 PreviewLocalExchange& exchange,
                                                 std::chrono::steady_clock::time_point deadline)
    : state_(std::make_shared<State>()), timer_(executor, waitName) {
    state_->exchange = &exchange;
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {});
    timer_.expires_after(left);
    timer_.async_wait([state = state_](const boost::system::error_code& error) {
        if (error) return;
        std::lock_guard lock(state->mutex);
        if (!state->exchange) return;
        state->passed = true;
        state->exchange->interrupt();
    });
}

PreviewExchangeDeadline::~PreviewExchangeDeadline() {
    {
        std::lock_guard lock(state_->mutex);
        state_->exchange = nullptr;
    }
    timer_.cancel();
}

bool PreviewExchangeDeadline::passed() const {
    std::lock_guard lock(state_->mutex);
    return state_->passed;
}

std::string PreviewExchangeDeadline::failure(const std::exception& error) const {
    // Said as a head that did not come in time says it.
    if (passed()) return boost::system::error_code(boost::beast::error::timeout).message();
    return error.what();
}

}  // namespace tamzil::host
