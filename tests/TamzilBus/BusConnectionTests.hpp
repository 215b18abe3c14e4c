#pragma once

// What the BusConnection suites share: a real nats-server, one io_context run on
// the test's thread, a recorder of log lines and waits with deadlines.

#include "Platform/SystemFacts/TimerClock.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::bus::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct LogLine {
    BusLogLevel level;
    std::string message;
    BusLogMetadata metadata;

    std::string at(const std::string& key) const {
        const auto found = metadata.find(key);
        return found == metadata.end() ? "<missing>" : found->second;
    }
};

// Keeps every line and wakes waiters; everything runs on the test's one thread.
class LogRecorder {
public:
    explicit LogRecorder(asio::io_context& io) : signal_(io, asio::steady_timer::time_point::max()) {}

    BusLogFunction sink() {
        return [this](BusLogLevel level, const std::string& message, const BusLogMetadata& metadata) {
            lines_.push_back(LogLine{level, message, metadata});
            signal_.cancel();
        };
    }

    const std::vector<LogLine>& lines() const { return lines_; }

    std::vector<LogLine> withMessage(const std::string& message) const {
        std::vector<LogLine> found;
        for (const auto& line : lines_)
            if (line.message == message) found.push_back(line);
        return found;
    }

    // The first line from index `from` on with this message that matches; throws after the deadline.
    asio::awaitable<LogLine> waitFor(const std::string& message, std::function<bool(const LogLine&)> matches = {},
                                     std::size_t from = 0, std::chrono::steady_clock::duration deadline = 30s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (std::size_t next = from;;) {
            for (; next < lines_.size(); ++next)
                if (lines_[next].message == message && (!matches || matches(lines_[next]))) co_return lines_[next];
            if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("no log line \"" + message + "\" in time");
            signal_.expires_at(until);
            boost::system::error_code ignored;
            co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            signal_.expires_at(asio::steady_timer::time_point::max());
        }
    }

private:
    std::vector<LogLine> lines_;
    asio::steady_timer signal_;
};

// The next value or the error that ended the stream; never throws, because
// Boost 1.81's awaitable operators cannot carry an exception.
template <class T>
asio::awaitable<std::pair<std::optional<T>, std::exception_ptr>> nextCaught(BusStream<T>& stream) {
    std::exception_ptr error;
    try {
        auto value = co_await stream.next();
        co_return std::pair<std::optional<T>, std::exception_ptr>(std::move(value), nullptr);
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::pair<std::optional<T>, std::exception_ptr>(std::nullopt, error);
}

// The next value of a stream, or a failure after the deadline.
template <class T>
asio::awaitable<std::optional<T>> nextWithin(BusStream<T>& stream, std::chrono::steady_clock::duration deadline = 30s) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    boost::system::error_code ignored;
    auto result = co_await (nextCaught(stream) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    if (result.index() == 1) throw std::runtime_error("stream gave nothing in time");
    auto [value, error] = std::get<0>(std::move(result));
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
}

// Waits until the stream delivers the wanted state.
inline asio::awaitable<void> waitForState(BusStream<BusConnectionState>& states, BusConnectionState::Kind kind) {
    for (;;) {
        const auto state = co_await nextWithin(states);
        if (!state) throw std::runtime_error("state stream ended");
        if (state->kind() == kind) co_return;
    }
}

inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Waits, without holding up the loop that begins it, until the `count`-th wait named `name` has
// begun on the held timer clock, and gives it; throws after the deadline.
inline asio::awaitable<platform::TimerClock::Wait> waitBegun(const platform::TimerClock::Hold& hold, std::string name,
                                                             std::size_t count,
                                                             std::chrono::steady_clock::duration deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::size_t seen = 0;
        for (const auto& wait : hold.waits())
            if (wait.name == name && ++seen == count) co_return wait;
        if (std::chrono::steady_clock::now() >= until)
            throw std::runtime_error("wait \"" + name + "\" #" + std::to_string(count) + " never began");
        co_await sleepFor(2ms);
    }
}

// Steps the held timer clock past the end of the `count`-th wait named `name`, once it has begun.
inline asio::awaitable<void> expireWait(platform::TimerClock::Hold& hold, std::string name, std::size_t count) {
    const platform::TimerClock::Wait wait = co_await waitBegun(hold, std::move(name), count);
    hold.advance(std::max(wait.length, platform::TimerClock::duration::zero()) + std::chrono::nanoseconds(1));
}

// What a responder sends back for one request; nothing means it stays silent.
struct Answer {
    std::string payload;
    BusOutgoingHeaders headers;
};
using Responder = std::function<std::optional<Answer>(const BusMessage&)>;

inline asio::awaitable<void> serveLoop(std::shared_ptr<BusConnection> connection, BusStream<BusMessage> requests,
                                       Responder responder) {
    for (;;) {
        const auto request = co_await requests.next();
        if (!request) co_return;
        const auto answer = responder(*request);
        if (!answer) continue;
        try {
            co_await connection->reply(*request, answer->payload, answer->headers);
        } catch (const BusError&) {
        }
    }
}

class BusConnectionTest : public ::testing::Test {
protected:
    // Answers requests on the subject through a kept subscription of the connection.
    void serve(std::string subject, Responder responder) {
        helpers.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(io, serveLoop(connection, connection->subscribe(std::move(subject)), std::move(responder)),
                       asio::bind_cancellation_slot(helpers.back()->slot(), asio::detached));
    }

    BusConnectionConfig configFor(std::string token) {
        BusConnectionConfig config;
        config.url = server.url();
        config.name = "test host";
        config.userId = "user-1";
        config.deviceId = "mac-1";
        config.tokenProvider = [this, token](bool forceRefresh) -> asio::awaitable<std::string> {
            tokenRequests.push_back(forceRefresh);
            co_return token;
        };
        config.pingInterval = 30;
        config.log = logs.sink();
        return config;
    }

    std::shared_ptr<BusConnection> makeConnection(BusConnectionConfig config) {
        connection = BusConnection::create(io.get_executor(), std::move(config));
        // Back-off sleeps and lane pauses run at a hundredth of their length.
        connection->setPauseScaleForTesting(0.01);
        return connection;
    }
    std::shared_ptr<BusConnection> makeConnection() { return makeConnection(configFor(server.token())); }

    // Starts the connection and waits for "connected".
    asio::awaitable<void> connect() {
        connection->start();
        const bool up = co_await connection->waitUntilConnected(BusSeconds(10));
        if (!up) throw std::runtime_error("not connected in time");
    }

    // Runs the body on the io_context, then stops the connection.
    void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds deadline = 60s) {
        bool finished = false;
        std::exception_ptr failure;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::exception_ptr bodyFailure;
                try {
                    co_await body();
                } catch (...) {
                    bodyFailure = std::current_exception();
                }
                for (auto& helper : helpers) helper->emit(asio::cancellation_type::terminal);
                for (auto& peer : peers) co_await peer->stop();
                if (connection) co_await connection->stop();
                if (bodyFailure) std::rethrow_exception(bodyFailure);
            },
            [&](std::exception_ptr error) {
                failure = error;
                finished = true;
                io.stop();
            });
        io.run_for(deadline);
        // Let cancelled pumps and ended streams settle before the fixture goes.
        io.restart();
        for (int round = 0; round < 10; ++round) io.poll();
        ASSERT_TRUE(finished) << "test body did not finish in time";
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                FAIL() << "test body failed: " << error.what();
            }
        }
    }

    // Another client of the same server (a phone, a watcher), stopped when the body ends.
    asio::awaitable<std::shared_ptr<BusConnection>> connectPeer(std::string deviceId) {
        auto config = configFor(server.token());
        config.deviceId = std::move(deviceId);
        auto peer = BusConnection::create(io.get_executor(), std::move(config));
        peers.push_back(peer);
        peer->start();
        const bool up = co_await peer->waitUntilConnected(BusSeconds(10));
        if (!up) throw std::runtime_error("peer not connected in time");
        co_return peer;
    }

    // Returns once a subscription made after log line `from` is known to the server.
    asio::awaitable<void> subscribed(BusConnection& on, std::string subject, std::size_t from) {
        const std::function<bool(const LogLine&)> isSubject = [subject](const LogLine& line) {
            return line.at("subject") == subject;
        };
        co_await logs.waitFor("bus subscribe active", isSubject, from);
        co_await on.flush();
    }

    asio::io_context io;
    tamzil::testing::NatsTestServer server;
    LogRecorder logs{io};
    std::vector<bool> tokenRequests;
    std::shared_ptr<BusConnection> connection;
    std::vector<std::shared_ptr<BusConnection>> peers;
    std::vector<std::unique_ptr<asio::cancellation_signal>> helpers;
};

}  // namespace tamzil::bus::testing
