#pragma once

#include "Platform/Power/ThermalState.hpp"
#include "Platform/SystemFacts/HostStatistics.hpp"
#include "TamzilBus/BusRequestContext.hpp"
#include "tamzil/v1/system/system.pb.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

struct SystemStatsTiming {
    std::chrono::milliseconds leaseLife{60'000};
    std::chrono::milliseconds sampleInterval{1'000};
    std::chrono::milliseconds firstSampleDelay{250};
};

// Leased streams of machine statistics: while a device holds a lease (60 s,
// renewed by subscribing again) it receives one sample a second as the device
// event "system.stats". One sample serves every lease of a sampling step.
class SystemStatsService : public std::enable_shared_from_this<SystemStatsService> {
public:
    static constexpr const char* eventName = "system.stats";

    struct Owner {
        std::string userId;
        std::string deviceId;
        friend auto operator<=>(const Owner&, const Owner&) = default;
    };

    struct Lease {
        std::string id;  // upper-case UUID text
        Owner owner;
        std::chrono::steady_clock::time_point expiresAt;
    };

    using Timing = SystemStatsTiming;

    // Publishes bytes to device.event.<user>.<device>.<event>; never throws.
    using Publisher = std::function<boost::asio::awaitable<void>(std::string userId, std::string deviceId, std::string event,
                                                                 std::string payload)>;

    SystemStatsService(boost::asio::any_io_executor executor, Publisher publisher, Timing timing = {},
                       std::shared_ptr<platform::ThermalStateSource> thermal = std::make_shared<platform::SysfsThermalState>(),
                       platform::HostStatistics statistics = platform::HostStatistics());

    // Serves "stats_subscribe" and "stats_unsubscribe"; returns the serialised reply.
    // Throws bus::BusError::application with INVALID_ARGUMENT or UNSUPPORTED.
    boost::asio::awaitable<std::string> handle(std::string method, std::string payload, bus::BusRequestContext context,
                                               std::string userId);
    boost::asio::awaitable<std::string> subscribe(Owner owner);
    boost::asio::awaitable<bool> unsubscribe(std::string leaseId, Owner owner);
    // Ends every stream at once: the bus session has ended.
    boost::asio::awaitable<void> stopAll();
    // Ends the owner's stream at once: the device is no longer trusted.
    boost::asio::awaitable<void> endOwner(Owner owner);

    // busy ÷ total × 100 over the counters' wrapping differences, within 0 to 100; 0 without ticks.
    static double cpuPercentage(const platform::HostStatistics::CpuCounters& previous,
                                const platform::HostStatistics::CpuCounters& current);
    static tamzil::v1::system::ThermalState wireThermalState(platform::ThermalState state);

private:
    struct Sample {
        std::int64_t sampledAtMs = 0;
        std::optional<double> cpuPercent;
        std::optional<double> loadAverageOne;
        std::optional<platform::HostStatistics::Memory> memory;
        std::uint64_t uptimeSeconds = 0;
        tamzil::v1::system::ThermalState thermal = tamzil::v1::system::THERMAL_STATE_UNSPECIFIED;
    };

    boost::asio::awaitable<std::string> subscribeOnStrand(Owner owner);
    boost::asio::awaitable<bool> unsubscribeOnStrand(std::string leaseId, Owner owner);
    boost::asio::awaitable<void> stopAllOnStrand();
    boost::asio::awaitable<void> endOwnerOnStrand(Owner owner);
    void stopPump();
    void ensurePump();
    static boost::asio::awaitable<void> runPump(std::weak_ptr<SystemStatsService> weak, std::uint64_t generation);
    static boost::asio::awaitable<void> firstSample(std::weak_ptr<SystemStatsService> weak, Owner owner);
    Sample sample();
    boost::asio::awaitable<void> publish(const Sample& sample, const Lease& lease);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Publisher publisher_;
    Timing timing_;
    std::shared_ptr<platform::ThermalStateSource> thermal_;
    platform::HostStatistics statistics_;

    // Touched only on the strand.
    std::map<Owner, Lease> leases_;
    std::uint64_t pumpGeneration_ = 0;
    bool pumpRunning_ = false;
    std::shared_ptr<boost::asio::steady_timer> pumpTimer_;
    std::optional<platform::HostStatistics::CpuCounters> previousCpu_;
};

}  // namespace tamzil::host
