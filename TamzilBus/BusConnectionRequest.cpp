#include "TamzilBus/BusConnection.hpp"

// g++ 12 misreads the coroutine frame allocation of asio awaitables here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "TamzilBus/BusConnectionSupport.hpp"
#include "TamzilBus/BusHeader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::bus {

namespace asio = boost::asio;
using namespace BusConnectionSupport;

namespace {

// Below this much budget nothing is worth sending.
constexpr BusSeconds leastBudget{0.1};
// The longest a request waits for a lost connection to come back.
constexpr BusSeconds longestConnectionWait{3.0};

std::string chooseRequestId(const std::optional<std::string>& requestId, const std::optional<BusOutgoingHeaders>& headers) {
    if (requestId) return *requestId;
    if (headers) {
        const auto found = headers->find(BusHeader::requestId);
        if (found != headers->end()) return found->second;
    }
    return newUpperUuid();
}

}  // namespace

asio::awaitable<BusMessage> BusConnection::request(std::string subject, std::string payload,
                                                   std::optional<BusOutgoingHeaders> headers, BusSeconds timeout,
                                                   std::optional<std::string> requestId) {
    co_return co_await asio::co_spawn(
        strand_, requestOnStrand(std::move(subject), std::move(payload), std::move(headers), timeout, std::move(requestId)),
        asio::use_awaitable);
}

asio::awaitable<BusMessage> BusConnection::requestOnStrand(std::string subject, std::string payload,
                                                           std::optional<BusOutgoingHeaders> headers, BusSeconds timeout,
                                                           std::optional<std::string> requestIdArgument) {
    auto self = shared_from_this();
    const auto startTime = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return BusSeconds(std::chrono::steady_clock::now() - startTime); };
    const std::string requestId = chooseRequestId(requestIdArgument, headers);
    const std::optional<NatsHeaders> converted = convertHeaders(headers);
    int attempt = 1;
    bool retryAllowed = true;
    std::int64_t sentGeneration = generation_;

    for (;;) {
        // The send point: the connection must be up, or come back within one short wait.
        if (!client_ || state_.kind() != BusConnectionState::Kind::connected) {
            const BusSeconds wait = std::min(timeout - elapsed(), longestConnectionWait);
            const auto notConnected = [&] {
                log(BusLogLevel::warning, "bus request not connected",
                    {{"requestId", requestId}, {"subject", subject}, {"attempt", decimal(attempt)}, {"state", state_.text()}});
                return BusError::notConnected();
            };
            if (wait <= leastBudget) throw notConnected();
            const bool back = co_await waitConnectedForOnStrand(wait);
            if (!back) throw notConnected();
            if (!client_ || state_.kind() != BusConnectionState::Kind::connected) throw BusError::notConnected();
        }
        const BusSeconds remaining = timeout - elapsed();
        if (remaining <= leastBudget) throw BusError::timeout();
        sentGeneration = generation_;
        log(BusLogLevel::debug, "bus request start",
            {{"requestId", requestId},
             {"subject", subject},
             {"payloadBytes", decimal(static_cast<std::int64_t>(payload.size()))},
             {"timeoutMs", decimal(wholeMilliseconds(remaining))},
             {"generation", decimal(sentGeneration)},
             {"attempt", decimal(attempt)},
             {"state", state_.text()}});

        std::optional<NatsError> failure;
        try {
            BusMessage reply = co_await client_->request(subject, payload, converted,
                                                         std::chrono::milliseconds(wholeMilliseconds(remaining)));
            transportFailureStreak_ = 0;
            const std::string latencyMs = decimal(wholeMilliseconds(elapsed()));
            if (auto error = reply.remoteError()) {
                log(BusLogLevel::warning, "bus request application error",
                    {{"requestId", requestId},
                     {"subject", subject},
                     {"latencyMs", latencyMs},
                     {"generation", decimal(sentGeneration)},
                     {"error", error->description()}});
                throw *error;
            }
            log(BusLogLevel::debug, "bus request reply",
                {{"requestId", requestId},
                 {"subject", subject},
                 {"latencyMs", latencyMs},
                 {"generation", decimal(sentGeneration)},
                 {"replyBytes", decimal(static_cast<std::int64_t>(reply.payload.size()))}});
            co_return reply;
        } catch (const NatsError& error) {
            failure = error;
        }

        const std::string latencyMs = decimal(wholeMilliseconds(elapsed()));
        if (failure->isNoResponders()) {
            transportFailureStreak_ = 0;
            log(BusLogLevel::warning, "bus request no responders",
                {{"requestId", requestId}, {"subject", subject}, {"latencyMs", latencyMs}, {"generation", decimal(sentGeneration)}});
            throw BusError::noResponders();
        }
        if (failure->isTimeout()) {
            countTransportFailure();
            log(BusLogLevel::warning, "bus request timed out",
                {{"requestId", requestId},
                 {"subject", subject},
                 {"latencyMs", latencyMs},
                 {"generation", decimal(sentGeneration)},
                 {"state", state_.text()}});
            throw BusError::timeout();
        }
        const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw cancellationError();
        if (retryAllowed && failure->isClosedConnection()) {
            log(BusLogLevel::warning, "bus request hit closed client; rebuilding and retrying",
                {{"requestId", requestId}, {"subject", subject}, {"generation", decimal(sentGeneration)}});
            signalDropOnStrand("request on closed client", std::nullopt);
            attempt = 2;
            retryAllowed = false;
            continue;
        }
        countTransportFailure();
        log(BusLogLevel::warning, "bus request transport failed",
            {{"requestId", requestId},
             {"subject", subject},
             {"latencyMs", latencyMs},
             {"generation", decimal(sentGeneration)},
             {"state", state_.text()},
             {"currentGeneration", decimal(generation_)},
             {"error", failure->what()}});
        throw BusError::transport(failure->what(), failure->status());
    }
}

asio::awaitable<void> BusConnection::reply(const BusMessage& message, std::string payload,
                                           std::optional<BusOutgoingHeaders> headers) {
    if (!message.replySubject || message.replySubject->empty()) co_return;
    co_await publish(*message.replySubject, std::move(payload), std::move(headers));
}

}  // namespace tamzil::bus
