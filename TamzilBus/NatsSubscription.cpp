#include "TamzilBus/NatsSubscription.hpp"

#include "TamzilBus/NatsClient.hpp"
#include "TamzilBus/NatsRuntime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <mutex>

namespace tamzil::bus {
namespace {

// Where the callbacks of one subscription post their events. A delivery runs under the lock,
// so close() waits for one under way; after it the sink holds nothing of the owner's, since a
// library thread may hold the last reference and must not end the channel (or post to an
// executor whose context is gone).
class SubscriptionSink {
public:
    SubscriptionSink(boost::asio::any_io_executor executor, std::shared_ptr<NatsSubscription::Channel> channel,
                     NatsSubscription::DirectReceiver direct)
        : executor_(std::move(executor)), channel_(std::move(channel)), direct_(std::move(direct)) {}

    // False when the message is still the caller's to free.
    bool deliver(natsMsg* message) {
        std::lock_guard lock(mutex_);
        if (!channel_) return false;
        if (direct_) {
            direct_(NatsDelivery(message));
            return true;
        }
        NatsSubscriptionEvent event;
        event.kind = NatsSubscriptionEvent::Kind::message;
        event.message = toBusMessage(message);
        post(std::move(event));
        return false;
    }
    void complete() {
        std::lock_guard lock(mutex_);
        if (channel_) post(NatsSubscriptionEvent{});
    }
    void close() {
        std::lock_guard lock(mutex_);
        channel_.reset();
        direct_ = nullptr;
        executor_ = {};
    }

private:
    void post(NatsSubscriptionEvent event) const {
        boost::asio::post(executor_, [channel = channel_, event = std::move(event)]() mutable {
            channel->try_send(boost::system::error_code{}, std::move(event));
        });
    }

    std::mutex mutex_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<NatsSubscription::Channel> channel_;
    NatsSubscription::DirectReceiver direct_;
};

NatsRuntime::Registry<SubscriptionSink>& sinks() {
    static auto* registry = new NatsRuntime::Registry<SubscriptionSink>;
    return *registry;
}

void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    if (const auto sink = sinks().find(NatsRuntime::idOf(closure)); sink && sink->deliver(message)) return;
    NatsRuntime::releaseMessage(message);
}

void onComplete(void* closure) {
    if (const auto sink = sinks().find(NatsRuntime::idOf(closure))) sink->complete();
}

void closeSink(std::uintptr_t id) {
    if (const auto sink = sinks().find(id)) sink->close();
    sinks().remove(id);
}

}  // namespace

NatsDelivery& NatsDelivery::operator=(NatsDelivery&& other) noexcept {
    if (this != &other) {
        NatsRuntime::releaseMessage(message_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}

NatsDelivery::~NatsDelivery() { NatsRuntime::releaseMessage(message_); }

BusMessage NatsDelivery::take() {
    if (message_ == nullptr) return {};
    BusMessage result = toBusMessage(message_);
    NatsRuntime::releaseMessage(std::exchange(message_, nullptr));
    return result;
}

std::string_view NatsDelivery::subject() const {
    if (message_ == nullptr) return {};
    const char* subject = natsMsg_GetSubject(message_);
    return subject ? std::string_view(subject) : std::string_view();
}

std::size_t NatsDelivery::payloadBytes() const {
    return message_ == nullptr ? 0 : static_cast<std::size_t>(natsMsg_GetDataLength(message_));
}

std::shared_ptr<NatsSubscription> NatsSubscription::create(natsConnection* connection,
                                                           std::shared_ptr<NatsSubscriptionReaper> reaper,
                                                           const boost::asio::any_io_executor& executor,
                                                           const std::string& subject,
                                                           const std::optional<std::string>& queue,
                                                           DirectReceiver direct) {
    auto channel = std::make_shared<Channel>(executor, std::numeric_limits<std::size_t>::max());
    const std::uintptr_t id =
        sinks().add(std::make_shared<SubscriptionSink>(executor, channel, std::move(direct)));
    std::shared_ptr<NatsSubscription> result(new NatsSubscription(channel, id, std::move(reaper)));
    natsStatus status = queue ? natsConnection_QueueSubscribe(&result->subscription_, connection, subject.c_str(),
                                                              queue->c_str(), onMessage, NatsRuntime::closureFor(id))
                              : natsConnection_Subscribe(&result->subscription_, connection, subject.c_str(), onMessage,
                                                         NatsRuntime::closureFor(id));
    if (status != NATS_OK) throw NatsError::fromStatus(status);
    // Our callback only posts, so the client never needs to drop messages for us.
    natsSubscription_SetPendingLimits(result->subscription_, -1, -1);
    natsSubscription_SetOnCompleteCB(result->subscription_, onComplete, NatsRuntime::closureFor(id));
    return result;
}

NatsSubscription::~NatsSubscription() {
    closeSink(sinkId_);
    if (subscription_ == nullptr) return;
    // The interest goes now; the memory when the reader can no longer be using it.
    natsSubscription_Unsubscribe(subscription_);
    reaper_->retire(subscription_);
}

boost::asio::awaitable<NatsSubscriptionEvent> NatsSubscription::next() {
    co_return co_await channel_->async_receive(boost::asio::use_awaitable);
}

void NatsSubscription::unsubscribe() {
    closeSink(sinkId_);
    if (subscription_ != nullptr) natsSubscription_Unsubscribe(subscription_);
}

}  // namespace tamzil::bus
