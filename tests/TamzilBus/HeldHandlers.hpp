// RPC handlers that stay in until the test lets them all go; everything runs on the test's thread.
#pragma once

#include "TamzilBus/BusRpcServer.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"

namespace tamzil::bus::testing {

class HeldHandlers {
public:
    explicit HeldHandlers(asio::io_context& io) : gate_(io, asio::steady_timer::time_point::max()) {}

    // movesFirst: the handler finds its call heavy and moves it among the heavy calls before it
    // is held, saying its reply will hold replyBytes.
    BusRpcHandler handler(bool movesFirst = false, std::size_t replyBytes = 0) {
        return [this, movesFirst, replyBytes](std::string method, std::string,
                                              BusRequestContext context) -> asio::awaitable<BusRpcReply> {
            ++arrived_;
            if (movesFirst) co_await context.asHeavy(replyBytes);
            ++entered_;
            if (!released_) {
                boost::system::error_code ignored;
                co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            co_return BusRpcReply{"done " + method, {}};
        };
    }
    void releaseAll() {
        released_ = true;
        gate_.cancel();
    }
    // Handlers called, and those past their move and held.
    int arrived() const { return arrived_; }
    int entered() const { return entered_; }

    asio::awaitable<void> untilArrived(int count) { co_await until(arrived_, count); }
    asio::awaitable<void> untilEntered(int count) { co_await until(entered_, count); }

private:
    static asio::awaitable<void> until(const int& counter, int count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (counter < count) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("handlers never came");
            co_await sleepFor(2ms);
        }
    }

    asio::steady_timer gate_;
    bool released_ = false;
    int arrived_ = 0;
    int entered_ = 0;
};

}  // namespace tamzil::bus::testing
