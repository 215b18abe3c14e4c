// A BusPublishing that records every item, with waits that have a deadline.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "tamzil/v1/agent/agent.pb.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::testing {

struct PublishedItem {
    std::string kind;  // "stream", "publish", "queue"
    std::string userId;
    std::string subject;  // the subject, or the device id of a queue item
    std::string item;     // the queue item's name
    std::string payload;
    host::BusHeaders headers;
    std::string coalescingKey;
};

class RecordingPublishing final : public host::BusPublishing {
public:
    boost::asio::awaitable<void> publishStream(std::string userId, std::string subject, std::string payload,
                                               host::BusHeaders headers) override {
        record({"stream", std::move(userId), std::move(subject), "", std::move(payload), std::move(headers), ""});
        co_return;
    }
    boost::asio::awaitable<void> publish(std::string subject, std::string payload, host::BusHeaders headers) override {
        record({"publish", "", std::move(subject), "", std::move(payload), std::move(headers), ""});
        co_return;
    }
    boost::asio::awaitable<void> publishDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                                    std::string payload) override {
        record({"event", std::move(userId), std::move(deviceId), std::move(event), std::move(payload), {}, ""});
        co_return;
    }
    boost::asio::awaitable<void> publishDeviceQueue(std::string userId, std::string deviceId, std::string item,
                                                    std::string payload, std::string coalescingKey) override {
        record({"queue", std::move(userId), std::move(deviceId), std::move(item), std::move(payload), {}, std::move(coalescingKey)});
        co_return;
    }
    boost::asio::awaitable<bool> publishUsageReport(std::string, std::string, std::string) override { co_return false; }
    boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent, std::string, std::string) override {
        co_return;
    }

    std::vector<PublishedItem> items() const {
        std::lock_guard guard(mutex_);
        return items_;
    }
    // Waits until the items satisfy the condition; false at the deadline.
    bool waitFor(const std::function<bool(const std::vector<PublishedItem>&)>& condition,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, deadline, [&] { return condition(items_); });
    }

private:
    void record(PublishedItem item) {
        {
            std::lock_guard guard(mutex_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PublishedItem> items_;
};

}  // namespace tamzil::testing
