// The local request's one time-out over a buffered body: past it the exchange's read is interrupted.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace tamzil::host {

class PreviewLocalExchange;

// Lives as long as the buffered read it bounds; the exchange outlives it. The wait is a
// `platform::Timer` named waitName, so a test holding the timer clock sees it begin (the head has
// arrived by then) and steps past it.
class PreviewExchangeDeadline {
public:
    static constexpr const char* waitName = "preview exchange time-out";

    // Waits what is left until `deadline`, on the steady clock as the exchange read it.
    PreviewExchangeDeadline(const boost::asio::any_io_executor& executor, PreviewLocalExchange& exchange,
                            std::chrono::steady_clock::time_point deadline);
    // The exchange is not touched after this, whether or not the wait had ended.
    ~PreviewExchangeDeadline();
    PreviewExchangeDeadline(const PreviewExchangeDeadline&) = delete;
    PreviewExchangeDeadline& operator=(const PreviewExchangeDeadline&) = delete;

    // True once the time-out passed and the read was interrupted.
    bool passed() const;
    // What a read that failed under this bound says: the time-out once it passed (the read's own
    // error is then only the interruption's), else the read's error.
    std::string failure(const std::exception& error) const;

private:
    struct State {
        std::mutex mutex;
        PreviewLocalExchange* exchange = nullptr;
        bool passed = false;
    };

    std::shared_ptr<State> state_;
    platform::Timer timer_;
};

}  // namespace tamzil::host
