#include "TamzilBus/NatsClient.hpp"

#include "Platform/SystemFacts/LoopEndWatch.hpp"
#include "TamzilBus/NatsRuntime.hpp"

#include "TamzilBus/BusConnectionSupport.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <unordered_map>
#include <variant>

namespace tamzil::bus {

// The requests of one client that wait for their replies, by the number that
// ends their reply subject. The reply subscription's callback hands each reply
// to its waiter; a closed connection fails every waiter at once. One timer
// serves every waiter's deadline: it stays armed at or before the earliest one
// and is moved only for an earlier deadline, so a request arms no timer of its own.
class NatsReplyTable : public platform::LoopEndListener, public std::enable_shared_from_this<NatsReplyTable> {
public:
    struct Outcome {
        natsStatus status = NATS_OK;
        NatsDelivery message;
    };
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
    using Clock = platform::TimerClock;

    static std::shared_ptr<NatsReplyTable> make(const boost::asio::any_io_executor& executor) {
        auto table = std::make_shared<NatsReplyTable>(executor);
        platform::LoopEndWatch::of(executor).add(table);
        return table;
    }

    explicit NatsReplyTable(const boost::asio::any_io_executor& executor)
        : deadlines_(std::make_unique<platform::Timer>(executor, "bus request limit")) {}

    std::uint64_t add(std::shared_ptr<Channel> waiter, Clock::time_point deadline) {
        std::lock_guard lock(mutex_);
        if (closed_) return 0;
        const std::uint64_t number = next_++;
        waiting_.emplace(number, Waiter{std::move(waiter), deadline});
        if (!armed_ || deadline < armedAt_) arm(deadline);
        return number;
    }

    void remove(std::uint64_t number) {
        std::shared_ptr<Channel> removed;
        std::lock_guard lock(mutex_);
        if (const auto found = waiting_.find(number); found != waiting_.end()) {
            removed = std::move(found->second.channel);
            waiting_.erase(found);
        }
    }

    // Runs on the library's threads. The waiter stays in the table for its request to remove:
    // a channel let go of here could be the last reference, and destroying it after its loop
    // has gone (the request ended meanwhile) touches freed memory. Sending only posts.
    void deliver(std::uint64_t number, Outcome outcome) {
        std::lock_guard lock(mutex_);
        const auto found = waiting_.find(number);
        if (found == waiting_.end()) return;
        found->second.channel->try_send(boost::system::error_code{}, std::move(outcome));
    }

    void closeAll() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Nothing is left to time out; a pending wait would only keep the loop busy. The
        // timer goes now, while its loop surely runs: a closed client may outlive the loop.
        if (deadlines_) deadlines_->cancel();
        deadlines_.reset();
        armed_ = false;
        for (auto& [number, waiter] : waiting_)
            waiter.channel->try_send(boost::system::error_code{}, Outcome{NATS_CONNECTION_CLOSED, {}});
    }

    // The timer must go while the loop's timer service still exists: a client (and its
    // closing on the library's threads) may outlive the loop.
    void loopEnded() override {
        std::lock_guard lock(mutex_);
        deadlines_.reset();
        armed_ = false;
    }

private:
    struct Waiter {
        std::shared_ptr<Channel> channel;
        Clock::time_point deadline;
    };


    // Called with the mutex held.
    void arm(Clock::time_point at) {
        if (!deadlines_) return;
        armed_ = true;
        armedAt_ = at;
        const std::uint64_t round = ++round_;
        deadlines_->expires_at(at);
        deadlines_->async_wait([weak = weak_from_this(), round](boost::system::error_code error) {
            if (error) return;
            if (const auto self = weak.lock()) self->expire(round);
        });
    }

    // Times out every waiter whose deadline has come and waits for the next deadline.
    void expire(std::uint64_t round) {
        std::vector<std::shared_ptr<Channel>> late;
        {
            std::lock_guard lock(mutex_);
            if (round != round_ || closed_) return;
            armed_ = false;
            const auto now = Clock::now();
            std::optional<Clock::time_point> next;
            for (auto entry = waiting_.begin(); entry != waiting_.end();) {
                if (entry->second.deadline <= now) {
                    late.push_back(std::move(entry->second.channel));
                    entry = waiting_.erase(entry);
                    continue;
                }
                if (!next || entry->second.deadline < *next) next = entry->second.deadline;
                ++entry;
            }
            if (next) arm(*next);
        }
        for (auto& waiter : late) waiter->try_send(boost::system::error_code{}, Outcome{NATS_TIMEOUT, {}});
    }

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Waiter> waiting_;
    std::uint64_t next_ = 1;
    bool closed_ = false;
    std::unique_ptr<platform::Timer> deadlines_;
    bool armed_ = false;
    Clock::time_point armedAt_;
    std::uint64_t round_ = 0;
};

namespace {

// Holds a client's events until its owner installs the handlers.
struct ConnectionRelay {
    using Event = std::variant<NatsClientEvent, std::string>;

    std::mutex mutex;
    NatsClient::DropHandler onDrop;
    NatsClient::ErrorHandler onError;
    bool attached = false;
    std::vector<Event> pending;

    // Handed on under the lock (handlers only post), so detach() waits for a delivery under way.
    void deliver(Event event) {
        std::lock_guard lock(mutex);
        if (!attached) {
            pending.push_back(std::move(event));
            return;
        }
        hand(onDrop, onError, event);
    }

    // Forgets the handlers on the calling thread, so nothing they hold outlives its owner.
    void detach() {
        NatsClient::DropHandler drop;
        NatsClient::ErrorHandler error;
        std::lock_guard lock(mutex);
        drop.swap(onDrop);
        error.swap(onError);
        attached = true;
        pending.clear();
    }

    static void hand(const NatsClient::DropHandler& drop, const NatsClient::ErrorHandler& error, const Event& event) {
        if (const auto* kind = std::get_if<NatsClientEvent>(&event)) {
            if (drop) drop(*kind);
        } else if (error) {
            error(std::get<std::string>(event));
        }
    }
};

NatsRuntime::Registry<ConnectionRelay>& relays() {
    static auto* registry = new NatsRuntime::Registry<ConnectionRelay>;
    return *registry;
}

// A connection made on the pool for a caller that may be gone by the time it is made (its
// loop ended meanwhile): whoever drops it unclaimed closes it, so no connection stays open.
class MadeNatsConnection {
public:
    MadeNatsConnection() = default;
    MadeNatsConnection(natsConnection* connection, std::uintptr_t relayId) : connection_(connection), relayId_(relayId) {}
    MadeNatsConnection(MadeNatsConnection&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), relayId_(other.relayId_) {}
    MadeNatsConnection& operator=(MadeNatsConnection&& other) noexcept {
        std::swap(connection_, other.connection_);
        std::swap(relayId_, other.relayId_);
        return *this;
    }
    ~MadeNatsConnection() {
        if (connection_ == nullptr) return;
        natsConnection_Destroy(connection_);
        relays().remove(relayId_);
    }
    natsConnection* claim() { return std::exchange(connection_, nullptr); }

private:
    natsConnection* connection_ = nullptr;
    std::uintptr_t relayId_ = 0;
};

NatsRuntime::Registry<NatsReplyTable>& replyTables() {
    static auto* registry = new NatsRuntime::Registry<NatsReplyTable>;
    return *registry;
}

// The number after the last dot of a reply subject; 0 when there is none.
std::uint64_t replyNumber(const char* subject) {
    const char* dot = std::strrchr(subject, '.');
    if (dot == nullptr) return 0;
    std::uint64_t number = 0;
    for (const char* c = dot + 1; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        number = number * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    return number;
}

void onReply(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    if (const auto table = replyTables().find(NatsRuntime::idOf(closure))) {
        const std::uint64_t number = replyNumber(natsMsg_GetSubject(message));
        NatsReplyTable::Outcome outcome;
        if (natsMsg_IsNoResponders(message)) {
            outcome.status = NATS_NO_RESPONDERS;
            NatsRuntime::releaseMessage(message);
        } else {
            outcome.message = NatsDelivery(message);
        }
        table->deliver(number, std::move(outcome));
        return;
    }
    NatsRuntime::releaseMessage(message);
}

void onReplySubscriptionEnd(void* closure) {
    if (const auto table = replyTables().find(NatsRuntime::idOf(closure))) table->closeAll();
}

void onClosed(natsConnection*, void* closure) {
    if (const auto relay = relays().find(NatsRuntime::idOf(closure))) relay->deliver(NatsClientEvent::closed);
}

void onDisconnected(natsConnection*, void* closure) {
    if (const auto relay = relays().find(NatsRuntime::idOf(closure))) relay->deliver(NatsClientEvent::disconnected);
}

void onError(natsConnection* connection, natsSubscription*, natsStatus status, void* closure) {
    const auto relay = relays().find(NatsRuntime::idOf(closure));
    if (!relay) return;
    std::string text = natsStatus_GetText(status);
    const char* detail = nullptr;
    if (natsConnection_GetLastError(connection, &detail) == status && detail != nullptr && *detail != '\0' && text != detail)
        text += ": " + std::string(detail);
    relay->deliver(std::move(text));
}

// Options own their C object and free it however the connect ends.
struct OptionsHandle {
    natsOptions* options = nullptr;
    ~OptionsHandle() { natsOptions_Destroy(options); }
};

void check(natsStatus status) {
    if (status != NATS_OK) throw NatsError::fromStatus(status);
}

struct MessageHandle {
    natsMsg* message = nullptr;
    MessageHandle() = default;
    MessageHandle(MessageHandle&& other) noexcept : message(std::exchange(other.message, nullptr)) {}
    MessageHandle& operator=(MessageHandle&&) = delete;
    ~MessageHandle() { NatsRuntime::releaseMessage(message); }
};

MessageHandle makeMessage(const std::string& subject, const std::string& payload, const std::optional<NatsHeaders>& headers,
                          const char* replySubject = nullptr) {
    MessageHandle handle;
    check(natsMsg_Create(&handle.message, subject.c_str(), replySubject, payload.data(), static_cast<int>(payload.size())));
    if (headers)
        for (const auto& [name, value] : *headers) check(natsMsgHeader_Set(handle.message, name.c_str(), value.c_str()));
    return handle;
}

}  // namespace

std::string urlScheme(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos) return {};
    std::string scheme = url.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

std::string_view eventName(NatsClientEvent event) {
    return event == NatsClientEvent::closed ? "closed" : "disconnected";
}

BusMessage toBusMessage(natsMsg* message) {
    BusMessage result;
    result.subject = natsMsg_GetSubject(message);
    if (const char* reply = natsMsg_GetReply(message)) result.replySubject = reply;
    if (const char* data = natsMsg_GetData(message)) result.payload.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    const char** keys = nullptr;
    int keyCount = 0;
    if (natsMsgHeader_Keys(message, &keys, &keyCount) != NATS_OK) return result;
    BusHeaderMap headers;
    for (int k = 0; k < keyCount; ++k) {
        const char** values = nullptr;
        int valueCount = 0;
        auto& list = headers[keys[k]];
        if (natsMsgHeader_Values(message, keys[k], &values, &valueCount) != NATS_OK) continue;
        for (int v = 0; v < valueCount; ++v) list.emplace_back(values[v]);
        std::free(static_cast<void*>(values));
    }
    std::free(static_cast<void*>(keys));
    result.natsHeaders = std::move(headers);
    return result;
}

boost::asio::awaitable<std::shared_ptr<NatsClient>> NatsClient::connect(NatsClientOptions options) {
    const std::string scheme = urlScheme(options.url);
    const auto executor = co_await boost::asio::this_coro::executor;
    // libnats 3.4 speaks only TCP; a WebSocket URL cannot be served.
    if (scheme == "wss" || scheme == "ws")
        throw NatsError(NATS_ERR, "websocket transport is not supported by this client: " + options.url);
    // Open the library here rather than on a pool thread, whose per-thread state would outlive it.
    if (const natsStatus opened = nats_Open(-1); opened != NATS_OK) throw NatsError(opened, natsStatus_GetText(opened));
    const std::uintptr_t relayId = relays().add(std::make_shared<ConnectionRelay>());
    try {
        auto connectBlocking = [options, relayId]() {
            OptionsHandle handle;
            check(natsOptions_Create(&handle.options));
            natsOptions* o = handle.options;
            check(natsOptions_SetURL(o, options.url.c_str()));
            if (!options.token.empty()) check(natsOptions_SetToken(o, options.token.c_str()));
            check(natsOptions_SetUserInfo(o, options.user.c_str(), options.password.c_str()));
            check(natsOptions_SetPingInterval(o, options.pingInterval.count()));
            check(natsOptions_SetAllowReconnect(o, false));
            check(natsOptions_SetMaxReconnect(o, 0));
            check(natsOptions_SetCustomInboxPrefix(o, options.inboxPrefix.c_str()));
            // Every message leaves at once instead of waiting for the flusher.
            check(natsOptions_SetSendAsap(o, true));
            // libnats 3.4 has no TLS-first handshake; "tls" URLs use standard TLS.
            if (options.tls) check(natsOptions_SetSecure(o, true));
            check(natsOptions_SetClosedCB(o, onClosed, NatsRuntime::closureFor(relayId)));
            check(natsOptions_SetDisconnectedCB(o, onDisconnected, NatsRuntime::closureFor(relayId)));
            check(natsOptions_SetErrorHandler(o, onError, NatsRuntime::closureFor(relayId)));
            natsConnection* made = nullptr;
            check(natsConnection_Connect(&made, o));
            return MadeNatsConnection(made, relayId);
        };
        natsConnection* connection = (co_await NatsRuntime::runBlocking(std::move(connectBlocking))).claim();
        std::string replyBase = options.inboxPrefix + "." + boost::uuids::to_string(BusConnectionSupport::newId());
        replyBase.erase(std::remove(replyBase.begin(), replyBase.end(), '-'), replyBase.end());
        co_return std::shared_ptr<NatsClient>(new NatsClient(connection, relayId, std::move(replyBase) + ".", executor,
                                                         options.subscriptionRoundTripLimit));
    } catch (...) {
        relays().remove(relayId);
        throw;
    }
}

NatsClient::NatsClient(natsConnection* connection, std::uintptr_t relayId, std::string replyBase,
                       const boost::asio::any_io_executor& executor, std::chrono::milliseconds subscriptionRoundTripLimit)
    : connection_(connection),
      maxPayload_(natsConnection_GetMaxPayload(connection)),
      relayId_(relayId),
      replyBase_(std::move(replyBase)),
      replies_(NatsReplyTable::make(executor)), replyTableId_(replyTables().add(replies_)),
      reaper_(std::make_shared<NatsSubscriptionReaper>(connection, subscriptionRoundTripLimit.count())) {
    natsSubscription* subscription = nullptr;
    const std::string wildcard = replyBase_ + "*";
    if (natsConnection_Subscribe(&subscription, connection_, wildcard.c_str(), onReply,
                                 NatsRuntime::closureFor(replyTableId_)) != NATS_OK) {
        // Without its reply subscription the client can only fail its requests.
        replies_->closeAll();
        return;
    }
    natsSubscription_SetPendingLimits(subscription, -1, -1);
    natsSubscription_SetOnCompleteCB(subscription, onReplySubscriptionEnd, NatsRuntime::closureFor(replyTableId_));
    replySubscription_ = subscription;
}

NatsClient::~NatsClient() {
    // The waiters are failed here, on the owner's thread, while their loop surely exists.
    replies_->closeAll();
    replyTables().remove(replyTableId_);
    relays().remove(relayId_);
    // Closed before any subscription is freed: the reader thread is gone by then.
    closeNow();
    if (replySubscription_ != nullptr) natsSubscription_Destroy(replySubscription_);
    natsConnection_Destroy(connection_);
}

void NatsClient::setEventHandlers(DropHandler onDrop, ErrorHandler onError) {
    const auto relay = relays().find(relayId_);
    if (!relay) return;
    std::vector<ConnectionRelay::Event> pending;
    {
        std::lock_guard lock(relay->mutex);
        relay->onDrop = onDrop;
        relay->onError = onError;
        relay->attached = true;
        pending.swap(relay->pending);
    }
    for (const auto& event : pending) ConnectionRelay::hand(onDrop, onError, event);
}

void NatsClient::failPendingRequests() { replies_->closeAll(); }

void NatsClient::closeNow() {
    // A second caller waits for the first close to end before the reaper may free anything.
    std::call_once(closeOnce_, [this] { natsConnection_Close(connection_); });
    reaper_->connectionClosed();
}

boost::asio::awaitable<void> NatsClient::close() {
    auto closeBlocking = [self = shared_from_this()]() {
        self->closeNow();
        return 0;
    };
    co_await NatsRuntime::runBlocking(std::move(closeBlocking));
}

void NatsClient::closeDetached() {
    // The owner may be gone before the close ends; its handlers must not be.
    if (const auto relay = relays().find(relayId_)) relay->detach();
    boost::asio::post(NatsRuntime::blockingPool(), [self = shared_from_this()]() mutable {
        self->closeNow();
        self.reset();
        NatsRuntime::releaseThreadMemory();
    });
}

boost::asio::awaitable<void> NatsClient::flush() {
    auto flushBlocking = [self = shared_from_this()]() { return natsConnection_Flush(self->connection_); };
    const natsStatus status = co_await NatsRuntime::runBlocking(std::move(flushBlocking));
    if (status != NATS_OK) throw NatsError(status, natsStatus_GetText(status));
}

void NatsClient::ping(std::function<void(bool alive)> done) {
    boost::asio::post(NatsRuntime::blockingPool(), [self = shared_from_this(), done = std::move(done)]() mutable {
        std::int64_t roundTrip = 0;
        const bool alive = natsConnection_GetRTT(self->connection_, &roundTrip) == NATS_OK;
        self.reset();
        NatsRuntime::releaseThreadMemory();
        done(alive);
    });
}

namespace {

// The header block as the server counts it: "NATS/1.0\r\n", "name: value\r\n" each, "\r\n".
std::size_t headerBlockBytes(const NatsHeaders& headers) {
    std::size_t bytes = 12;
    for (const auto& [name, value] : headers) bytes += name.size() + value.size() + 4;
    return bytes;
}

std::size_t decimalDigits(std::size_t value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

// The bytes a subject or reply cannot hold: nats-server splits a command line's arguments on
// blanks and tabs and ends the line at its LF, cutting a byte off it for a CR anywhere before,
// and libnats hands a subject on as a C string, which ends at a NUL. Such a subject would go
// elsewhere, or the server would end the connection over the line.
constexpr std::string_view unreadableSubjectBytes{" \t\r\n\0", 5};

std::optional<std::string> unreadableSubject(const char* name, std::string_view subject) {
    const auto at = subject.find_first_of(unreadableSubjectBytes);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(name) + " the server cannot read: a blank, tab, CR, LF or NUL at byte " + std::to_string(at) +
           " of " + std::to_string(subject.size());
}

}  // namespace

std::optional<std::string> NatsClient::commandLineRefusal(std::string_view subject, std::string_view reply,
                                                          std::size_t payloadBytes, const std::optional<NatsHeaders>& headers) {
    if (auto refusal = unreadableSubject("subject", subject)) return refusal;
    if (auto refusal = unreadableSubject("reply subject", reply)) return refusal;
    const std::size_t bytes = controlLineBytes(subject, reply, payloadBytes, headers);
    if (bytes <= maxControlLineBytes) return std::nullopt;
    return "subject too long: its command line of " + std::to_string(bytes) + " bytes (subject " +
           std::to_string(subject.size()) + ", reply " + std::to_string(reply.size()) + ") is more than the server reads (" +
           std::to_string(maxControlLineBytes) + ")";
}

std::size_t NatsClient::controlLineBytes(std::string_view subject, std::string_view reply, std::size_t payloadBytes,
                                         const std::optional<NatsHeaders>& headers) {
    // "PUB " or "HPUB ", the subject, the reply and a blank after each, the sizes, "\r\n".
    std::size_t bytes = (headers ? 5 : 4) + subject.size() + 1 + (reply.empty() ? 0 : reply.size() + 1) + 2;
    if (!headers) return bytes + decimalDigits(payloadBytes);
    const std::size_t headerBytes = headerBlockBytes(*headers);
    return bytes + decimalDigits(headerBytes) + 1 + decimalDigits(headerBytes + payloadBytes);
}

// Sends at once; a message with headers has to be built first, and is released once sent.
static void send(natsConnection* connection, const std::string& subject, const std::string& payload,
                 const std::optional<NatsHeaders>& headers, const char* replySubject) {
    // A command line the server would misread, or end the connection over, is never sent.
    const std::string_view reply = replySubject == nullptr ? std::string_view() : std::string_view(replySubject);
    if (auto refusal = NatsClient::commandLineRefusal(subject, reply, payload.size(), headers))
        throw NatsError(NATS_INVALID_SUBJECT, std::move(*refusal));
    if (!headers) {
        // Straight into the connection's buffer: the one copy libnats needs.
        const int length = static_cast<int>(payload.size());
        check(replySubject == nullptr
                  ? natsConnection_Publish(connection, subject.c_str(), payload.data(), length)
                  : natsConnection_PublishRequest(connection, subject.c_str(), replySubject, payload.data(), length));
        return;
    }
    const MessageHandle message = makeMessage(subject, payload, headers, replySubject);
    check(natsConnection_PublishMsg(connection, message.message));
}

bool NatsClient::fits(std::size_t payloadBytes, const std::optional<NatsHeaders>& headers) const {
    if (maxPayload_ <= 0) return true;
    // The server counts the header block with the payload.
    const std::size_t bytes = payloadBytes + (headers ? headerBlockBytes(*headers) : 0);
    return bytes <= static_cast<std::uint64_t>(maxPayload_);
}

void NatsClient::publish(const std::string& subject, const std::string& payload, const std::optional<NatsHeaders>& headers,
                         const char* replySubject) {
    send(connection_, subject, payload, headers, replySubject);
}

boost::asio::awaitable<BusMessage> NatsClient::request(const std::string& subject, const std::string& payload,
                                                       const std::optional<NatsHeaders>& headers,
                                                       std::chrono::milliseconds timeout) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<NatsReplyTable::Channel>(executor, 1);
    const auto deadline = NatsReplyTable::Clock::now() + std::max(timeout, std::chrono::milliseconds(1));
    const std::uint64_t number = replies_->add(waiter, deadline);
    if (number == 0) throw NatsError(NATS_CONNECTION_CLOSED, natsStatus_GetText(NATS_CONNECTION_CLOSED));
    // Whatever way the wait ends, the table forgets it. The wait holds the table: a loop
    // that ends after the client destroys the wait without resuming it.
    struct Forget {
        std::shared_ptr<NatsReplyTable> table;
        std::uint64_t number;
        ~Forget() { table->remove(number); }
    } forget{replies_, number};
    const std::string replySubject = replyBase_ + std::to_string(number);
    send(connection_, subject, payload, headers, replySubject.c_str());

    NatsReplyTable::Outcome outcome = co_await waiter->async_receive(boost::asio::use_awaitable);
    if (outcome.status != NATS_OK) throw NatsError(outcome.status, natsStatus_GetText(outcome.status));
    co_return outcome.message.take();
}

std::shared_ptr<NatsSubscription> NatsClient::subscribe(const boost::asio::any_io_executor& executor,
                                                        const std::string& subject, const std::optional<std::string>& queue,
                                                        NatsSubscription::DirectReceiver direct) {
    return NatsSubscription::create(connection_, reaper_, executor, subject, queue, std::move(direct));
}

}  // namespace tamzil::bus
