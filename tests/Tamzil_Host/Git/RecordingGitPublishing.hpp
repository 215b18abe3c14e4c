// A BusPublishing that keeps what the git service sends, and can hand pushed-code reports to a real outbox.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "TamzilBus/PushReportOutbox.hpp"
#include "tamzil/v1/agent/agent.pb.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::testing {

class RecordingGitPublishing : public host::BusPublishing {
public:
    struct UsageReport {
        std::string userId;
        std::string deviceId;
        std::string bytes;
    };

    std::shared_ptr<bus::PushReportOutbox> outbox;

    boost::asio::awaitable<void> publishStream(std::string, std::string, std::string, host::BusHeaders) override { co_return; }
    boost::asio::awaitable<void> publish(std::string, std::string, host::BusHeaders) override { co_return; }
    boost::asio::awaitable<void> publishDeviceEvent(std::string, std::string, std::string, std::string) override { co_return; }
    boost::asio::awaitable<void> publishDeviceQueue(std::string, std::string, std::string, std::string, std::string) override {
        co_return;
    }
    boost::asio::awaitable<bool> publishUsageReport(std::string userId, std::string deviceId, std::string bytes) override {
        std::lock_guard lock(mutex_);
        usageReports_.push_back({std::move(userId), std::move(deviceId), std::move(bytes)});
        co_return true;
    }
    // Wraps the event as the host bus does and stores it in the outbox.
    boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent event, std::string userId,
                                                       std::string deviceId) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        if (!outbox) co_return;
        v1::agent::UsageReport report;
        report.set_user_id(userId);
        report.set_device_id(deviceId);
        *report.add_push_events() = event;
        for (const auto& bucket : event.commits()) *report.add_push_buckets() = bucket;
        co_await outbox->enqueue(event.context().event_id(), userId, report.SerializeAsString());
    }

    std::vector<UsageReport> usageReports() const {
        std::lock_guard lock(mutex_);
        return usageReports_;
    }
    std::vector<v1::agent::PushedCodeEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<UsageReport> usageReports_;
    std::vector<v1::agent::PushedCodeEvent> events_;
};

}  // namespace tamzil::testing
