#pragma once

#include "TamzilBus/BusMessage.hpp"
#include "TamzilBus/NatsError.hpp"
#include "TamzilBus/NatsSubscription.hpp"
#include "TamzilBus/NatsSubscriptionReaper.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::bus {

// Outgoing headers in the form the client takes them, already checked.
using NatsHeaders = std::vector<std::pair<std::string, std::string>>;

struct NatsClientOptions {
    std::string url;
    std::string token;
    std::string user;
    std::string password;
    std::chrono::milliseconds pingInterval{30000};
    std::string inboxPrefix;
    bool tls = false;
    // How long the round trip that frees ended subscriptions may wait for the server.
    std::chrono::milliseconds subscriptionRoundTripLimit{NatsSubscriptionReaper::roundTripLimitMs};
};

// The events that end a connection. libnats 3.4 has no "suspended" event.
enum class NatsClientEvent { closed, disconnected };
std::string_view eventName(NatsClientEvent event);

class NatsReplyTable;

// One libnats connection that never reconnects by itself and sends every message
// at once. Requests wait asynchronously on one reply subscription under the
// connection's inbox prefix; connect, close, flush and ping run on a pool of their
// own threads. The client's callbacks only hand their events on.
class NatsClient : public std::enable_shared_from_this<NatsClient> {
public:
    using DropHandler = std::function<void(NatsClientEvent)>;
    using ErrorHandler = std::function<void(const std::string&)>;

    // Connects off the calling thread; throws NatsError.
    static boost::asio::awaitable<std::shared_ptr<NatsClient>> connect(NatsClientOptions options);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // Installs the event handlers; events that came before are handed on now.
    // Handlers run on the client's threads and must only post work elsewhere.
    void setEventHandlers(DropHandler onDrop, ErrorHandler onError);

    boost::asio::awaitable<void> close();
    // Fails every request waiting for its reply, and every later one, as on a closed connection.
    void failPendingRequests();
    // Closes on the blocking pool without anyone waiting for it.
    void closeDetached();
    // Waits until the server has processed everything sent before; throws NatsError.
    boost::asio::awaitable<void> flush();
    // Measures a PING/PONG round trip on the blocking pool and hands the outcome to done there.
    void ping(std::function<void(bool alive)> done);

    // The largest message the server takes, as its INFO announced it; 0 when it named none.
    std::int64_t maxPayload() const { return maxPayload_; }
    // Whether a message of this payload and these headers is within the server's limit.
    bool fits(std::size_t payloadBytes, const std::optional<NatsHeaders>& headers) const;

    // The longest command line nats-server reads ("PUB <subject> [reply] <size>" or "HPUB <subject>
    // [reply] <header size> <total size>", with its line end); past it the server answers "maximum
    // control line exceeded" and ends the connection. Its INFO does not announce the limit (nor does
    // libnats keep one), so the server's default stands.
    static constexpr std::size_t maxControlLineBytes = 4096;
    // The bytes of the command line that would carry this message.
    static std::size_t controlLineBytes(std::string_view subject, std::string_view reply, std::size_t payloadBytes,
                                        const std::optional<NatsHeaders>& headers);

    // Why the server could not read the command line of this message: its subject or reply holds
    // a blank, tab, CR, LF or NUL (the server would take it for another subject, or end the
    // connection), or the line is longer than maxControlLineBytes. Nothing when it can.
    static std::optional<std::string> commandLineRefusal(std::string_view subject, std::string_view reply,
                                                         std::size_t payloadBytes, const std::optional<NatsHeaders>& headers);

    // Throws NatsError; NATS_INVALID_SUBJECT, with nothing sent, when commandLineRefusal gives a reason.
    void publish(const std::string& subject, const std::string& payload, const std::optional<NatsHeaders>& headers,
                 const char* replySubject = nullptr);
    // The first reply under a fresh inbox of the connection's prefix, resumed on the
    // caller's executor; throws NatsError (NATS_TIMEOUT, NATS_NO_RESPONDERS, NATS_INVALID_SUBJECT
    // as publish does, ...) or the cancellation error. The arguments are read before the first suspension.
    boost::asio::awaitable<BusMessage> request(const std::string& subject, const std::string& payload,
                                               const std::optional<NatsHeaders>& headers, std::chrono::milliseconds timeout);
    // Throws NatsError.
    std::shared_ptr<NatsSubscription> subscribe(const boost::asio::any_io_executor& executor, const std::string& subject,
                                                const std::optional<std::string>& queue,
                                                NatsSubscription::DirectReceiver direct = {});

private:
    NatsClient(natsConnection* connection, std::uintptr_t relayId, std::string replyBase,
               const boost::asio::any_io_executor& executor, std::chrono::milliseconds subscriptionRoundTripLimit);
    void closeNow();

    natsConnection* connection_;
    std::int64_t maxPayload_ = 0;
    std::uintptr_t relayId_;
    // "<inbox prefix>.<random>." ; a request's reply subject adds its number.
    std::string replyBase_;
    std::shared_ptr<NatsReplyTable> replies_;
    std::uintptr_t replyTableId_ = 0;
    natsSubscription* replySubscription_ = nullptr;
    std::shared_ptr<NatsSubscriptionReaper> reaper_;
    std::once_flag closeOnce_;
};

// The URL's scheme in lower case; empty when it has none.
std::string urlScheme(const std::string& url);

// The message libnats delivered, copied into a BusMessage.
BusMessage toBusMessage(natsMsg* message);

}  // namespace tamzil::bus
