#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Text/Utf8Cut.hpp"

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
constexpr std::size_t requestSubjectLogLength = 120;

std::string chooseRequestId(const std::optional<std::string>& requestId, const std::optional<BusOutgoingHeaders>& headers) {
    if (requestId) return *requestId;
    if (headers) {
        const auto found = headers->find(BusHeader::requestId);
        if (found != headers->end()) return found->second;
    }
    return newUpperUuid();
}

}  // namespace

// Runs on the caller's executor: the connected path reads the link and waits for the
// reply without touching the strand; waits and failures are handled on the strand.
asio::awaitable<BusMessage> BusConnection::request(std::string subject, std::string payload,
                                                   std::optional<BusOutgoingHeaders> headers, BusSeconds timeout,
                                                   std::optional<std::string> requestId) {
    const auto self = shared_from_this();
    RequestTrace trace{chooseRequestId(requestId, headers), std::move(subject), platform::TimerClock::now(), 0, 1};
    const auto elapsed = [&trace] { return BusSeconds(platform::TimerClock::now() - trace.startTime); };
    const std::optional<NatsHeaders> converted = convertHeaders(headers);
    bool retryAllowed = true;

    for (;;) {
        // The send point: the connection must be up, or come back within one short wait.
        Link link = currentLink();
        if (!link.client)
            link = co_await runOn(strand_, awaitLinkOnStrand(self, trace, timeout - elapsed()));
        const BusSeconds remaining = timeout - elapsed();
        if (remaining <= leastBudget) throw BusError::timeout();
        trace.generation = link.generation;
        if (logging())
            log(BusLogLevel::debug, "bus request start",
                {{"requestId", trace.requestId},
                 {"subject", trace.subject},
                 {"payloadBytes", decimal(static_cast<std::int64_t>(payload.size()))},
                 {"timeoutMs", decimal(wholeMilliseconds(remaining))},
                 {"generation", decimal(trace.generation)},
                 {"attempt", decimal(trace.attempt)},
                 {"state", BusConnectionState::connected().text()}});

        std::optional<NatsError> failure;
        try {
            BusMessage reply = co_await link.client->request(trace.subject, payload, converted,
                                                             std::chrono::milliseconds(wholeMilliseconds(remaining)));
            resetTransportFailureStreak();
            if (auto error = reply.remoteError()) {
                log(BusLogLevel::warning, "bus request application error",
                    {{"requestId", trace.requestId},
                     {"subject", trace.subject},
                     {"latencyMs", decimal(wholeMilliseconds(elapsed()))},
                     {"generation", decimal(trace.generation)},
                     {"error", error->description()}});
                throw *error;
            }
            if (logging())
                log(BusLogLevel::debug, "bus request reply",
                    {{"requestId", trace.requestId},
                     {"subject", trace.subject},
                     {"latencyMs", decimal(wholeMilliseconds(elapsed()))},
                     {"generation", decimal(trace.generation)},
                     {"replyBytes", decimal(static_cast<std::int64_t>(reply.payload.size()))}});
            co_return reply;
        } catch (const NatsError& error) {
            failure = error;
        }

        if (!failure->isNoResponders() && !failure->isTimeout()) {
            const auto cancellation = co_await asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != asio::cancellation_type::none) throw cancellationError();
        }
        // Throws the call's failure, or returns when the call may try once more.
        co_await runOn(strand_, requestFailedOnStrand(self, trace, *failure, retryAllowed));
        trace.attempt = 2;
        retryAllowed = false;
    }
}

asio::awaitable<BusConnection::Link> BusConnection::awaitLinkOnStrand(std::shared_ptr<BusConnection>, RequestTrace trace,
                                                                      BusSeconds remaining) {
    const auto notConnected = [&] {
        log(BusLogLevel::warning, "bus request not connected",
            {{"requestId", trace.requestId},
             {"subject", trace.subject},
             {"attempt", decimal(trace.attempt)},
             {"state", state_.text()}});
        return BusError::notConnected();
    };
    if (!client_ || state_.kind() != BusConnectionState::Kind::connected) {
        const BusSeconds wait = std::min(remaining, longestConnectionWait);
        if (wait <= leastBudget) throw notConnected();
        const bool back = co_await waitConnectedForOnStrand(wait);
        if (!back) throw notConnected();
        if (!client_ || state_.kind() != BusConnectionState::Kind::connected) throw BusError::notConnected();
    }
    co_return Link{client_, generation_};
}

asio::awaitable<void> BusConnection::requestFailedOnStrand(std::shared_ptr<BusConnection>, RequestTrace trace,
                                                           NatsError failure, bool retryAllowed) {
    const std::string latencyMs =
        decimal(wholeMilliseconds(BusSeconds(platform::TimerClock::now() - trace.startTime)));
    if (failure.isNoResponders()) {
        transportFailureStreak_ = 0;
        log(BusLogLevel::warning, "bus request no responders",
            {{"requestId", trace.requestId},
             {"subject", trace.subject},
             {"latencyMs", latencyMs},
             {"generation", decimal(trace.generation)}});
        throw BusError::noResponders();
    }
    if (failure.isTimeout()) {
        // A wait on an earlier connection says nothing about the current one.
        if (trace.generation == generation_) countTransportFailure();
        log(BusLogLevel::warning, "bus request timed out",
            {{"requestId", trace.requestId},
             {"subject", trace.subject},
             {"latencyMs", latencyMs},
             {"generation", decimal(trace.generation)},
             {"state", state_.text()}});
        throw BusError::timeout();
    }
    if (failure.isInvalidSubject()) {
        // Nothing was sent: the subject is the call's fault, not the connection's.
        log(BusLogLevel::warning, "bus request refused — the server cannot take its subject",
            {{"requestId", trace.requestId},
             {"subject", platform::Utf8Cut::forLog(trace.subject, requestSubjectLogLength)},
             {"subjectBytes", decimal(static_cast<std::int64_t>(trace.subject.size()))},
             {"generation", decimal(trace.generation)},
             {"error", failure.what()}});
        throw BusError::invalidSubject(failure.what());
    }
    if (retryAllowed && failure.isClosedConnection()) {
        log(BusLogLevel::warning, "bus request hit closed client; rebuilding and retrying",
            {{"requestId", trace.requestId}, {"subject", trace.subject}, {"generation", decimal(trace.generation)}});
        // A client of an earlier connection says nothing about the current one.
        signalDropOnStrand("request on closed client", trace.generation);
        co_return;
    }
    if (trace.generation == generation_) countTransportFailure();
    log(BusLogLevel::warning, "bus request transport failed",
        {{"requestId", trace.requestId},
         {"subject", trace.subject},
         {"latencyMs", latencyMs},
         {"generation", decimal(trace.generation)},
         {"state", state_.text()},
         {"currentGeneration", decimal(generation_)},
         {"error", failure.what()}});
    throw BusError::transport(failure.what(), failure.status());
}

asio::awaitable<void> BusConnection::reply(const BusMessage& message, std::string payload,
                                           std::optional<BusOutgoingHeaders> headers) {
    if (!message.replySubject || message.replySubject->empty()) co_return;
    co_await publish(*message.replySubject, std::move(payload), std::move(headers));
}

}  // namespace tamzil::bus
