#pragma once

#include "TamzilBus/BusMessage.hpp"
#include "TamzilBus/NatsError.hpp"
#include "TamzilBus/NatsSubscriptionReaper.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tamzil::bus {

// A message as libnats delivered it, turned into a BusMessage only where it is
// used: so the payload's buffer is made and freed on the same thread, which keeps
// glibc from trimming and regrowing the heap of another thread at every large message.
// The libnats message goes back through NatsRuntime::releaseMessage.
class NatsDelivery {
public:
    NatsDelivery() = default;
    explicit NatsDelivery(natsMsg* message) : message_(message) {}
    NatsDelivery(NatsDelivery&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    NatsDelivery& operator=(NatsDelivery&& other) noexcept;
    NatsDelivery(const NatsDelivery&) = delete;
    NatsDelivery& operator=(const NatsDelivery&) = delete;
    ~NatsDelivery();

    // The message as a BusMessage; the libnats message is released.
    BusMessage take();
    // Read in place, before the message is taken.
    std::string_view subject() const;
    std::size_t payloadBytes() const;

private:
    natsMsg* message_ = nullptr;
};

// One thing a subscription reports: a message, its end, or a failure.
struct NatsSubscriptionEvent {
    enum class Kind { message, ended, failed };
    Kind kind = Kind::ended;
    BusMessage message;
    std::optional<NatsError> error;
};

// An asynchronous libnats subscription whose deliveries are posted onto one
// executor (the owner's strand) and read there one by one. With a direct
// receiver, messages go to it from the client's delivery thread instead, and
// only the end of the subscription is posted.
class NatsSubscription {
public:
    using Channel = boost::asio::experimental::channel<void(boost::system::error_code, NatsSubscriptionEvent)>;
    // Runs on the client's delivery thread: it must only hand the message on.
    using DirectReceiver = std::function<void(NatsDelivery)>;

    // Subscribes at once; throws NatsError when the client refuses. The reaper frees the
    // libnats subscription once that is safe.
    static std::shared_ptr<NatsSubscription> create(natsConnection* connection, std::shared_ptr<NatsSubscriptionReaper> reaper,
                                                    const boost::asio::any_io_executor& executor, const std::string& subject,
                                                    const std::optional<std::string>& queue, DirectReceiver direct = {});
    ~NatsSubscription();
    NatsSubscription(const NatsSubscription&) = delete;
    NatsSubscription& operator=(const NatsSubscription&) = delete;

    // The next event, awaited on the executor given at creation. A cancelled wait
    // throws the cancellation error.
    boost::asio::awaitable<NatsSubscriptionEvent> next();

    // Removes the interest from the server at once; later deliveries are dropped.
    void unsubscribe();

private:
    NatsSubscription(std::shared_ptr<Channel> channel, std::uintptr_t sinkId, std::shared_ptr<NatsSubscriptionReaper> reaper)
        : channel_(std::move(channel)), sinkId_(sinkId), reaper_(std::move(reaper)) {}

    std::shared_ptr<Channel> channel_;
    std::uintptr_t sinkId_;
    std::shared_ptr<NatsSubscriptionReaper> reaper_;
    natsSubscription* subscription_ = nullptr;
};

}  // namespace tamzil::bus
