// What the simulator family publishes, forwarded to the host bus that a test makes after the family.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "tamzil/v1/agent/agent.pb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tamzil::host::testing {

// Stream frames and device events go to the bus; nothing else is used by the family. Without
// a bus, stream frames are only counted. When each stream frame was handed over, and its subject, is kept.
class SimulatorLatePublishing : public BusPublishing {
public:
    std::shared_ptr<HostBus> bus;
    std::atomic<int> uncarriedFrames{0};

    // The times stream frames were handed over, in order.
    std::vector<std::chrono::steady_clock::time_point> streamSends() const {
        std::lock_guard lock(mutex_);
        return streamSends_;
    }
    // How many stream frames were handed over for the subject.
    std::size_t streamSendsTo(const std::string& subject) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(streamSubjects_.begin(), streamSubjects_.end(), subject));
    }

    boost::asio::awaitable<void> publishStream(std::string userId, std::string subject, std::string payload,
                                               BusHeaders headers) override {
        {
            std::lock_guard lock(mutex_);
            streamSends_.push_back(std::chrono::steady_clock::now());
            streamSubjects_.push_back(subject);
        }
        if (!bus) {
            ++uncarriedFrames;
            co_return;
        }
        co_await bus->publishStream(std::move(userId), std::move(subject), std::move(payload), std::move(headers));
    }
    boost::asio::awaitable<void> publish(std::string, std::string, BusHeaders) override { co_return; }
    boost::asio::awaitable<void> publishDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                                    std::string payload) override {
        co_await bus->publishDeviceEvent(std::move(userId), std::move(deviceId), std::move(event), std::move(payload));
    }
    boost::asio::awaitable<void> publishDeviceQueue(std::string, std::string, std::string, std::string,
                                                    std::string) override {
        co_return;
    }
    boost::asio::awaitable<bool> publishUsageReport(std::string, std::string, std::string) override { co_return false; }
    boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent, std::string, std::string) override {
        co_return;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> streamSends_;
    std::vector<std::string> streamSubjects_;
};

}  // namespace tamzil::host::testing
