#include "Tamzil_Host/HostServices/SystemStatsService.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace tamzil::host {

namespace asio = boost::asio;
namespace sys = tamzil::v1::system;
using bus::BusError;
using bus::BusErrorCode;


SystemStatsService::SystemStatsService(asio::any_io_executor executor, Publisher publisher, Timing timing,
                                       std::shared_ptr<platform::ThermalStateSource> thermal, platform::HostStatistics statistics)
    : strand_(asio::make_strand(executor)), publisher_(std::move(publisher)), timing_(timing), thermal_(std::move(thermal)),
      statistics_(std::move(statistics)) {}

asio::awaitable<std::string> SystemStatsService::handle(std::string method, std::string payload, bus::BusRequestContext context,
                                                        std::string userId) {
    if (!context.fromDevice || context.fromDevice->empty())
        throw BusError::application("system." + method + " requires X-From-Device", BusErrorCode::invalidArgument);
    const Owner owner{userId, *context.fromDevice};
    if (method == "stats_subscribe") {
        proto::decode<sys::StatsSubscribeRequest>(payload);
        sys::StatsSubscribeResponse reply;
        std::string leaseId = co_await subscribe(owner);
        reply.set_lease_id(std::move(leaseId));
        reply.set_lease_ttl_ms(60000);
        reply.set_sample_interval_ms(1000);
        co_return reply.SerializeAsString();
    }
    if (method == "stats_unsubscribe") {
        const auto request = proto::decode<sys::StatsUnsubscribeRequest>(payload);
        sys::StatsUnsubscribeResponse reply;
        const bool stopped = co_await unsubscribe(request.lease_id(), owner);
        reply.set_stopped(stopped);
        co_return reply.SerializeAsString();
    }
    throw BusError::application("unknown system stats method: " + method, BusErrorCode::unsupported);
}

asio::awaitable<std::string> SystemStatsService::subscribe(Owner owner) {
    co_return co_await bus::runOn(strand_, subscribeOnStrand(std::move(owner)));
}

asio::awaitable<std::string> SystemStatsService::subscribeOnStrand(Owner owner) {
    const auto existing = leases_.find(owner);
    const bool renewal = existing != leases_.end();
    const std::string id = renewal ? existing->second.id : platform::SecureRandom::uuidUppercase();
    leases_[owner] = Lease{id, owner, std::chrono::steady_clock::now() + timing_.leaseLife};
    ensurePump();
    if (!renewal) asio::co_spawn(strand_, firstSample(weak_from_this(), owner), asio::detached);
    co_return id;
}

asio::awaitable<bool> SystemStatsService::unsubscribe(std::string leaseId, Owner owner) {
    if (leaseId.empty()) throw BusError::application("lease_id is required", BusErrorCode::invalidArgument);
    co_return co_await bus::runOn(strand_, unsubscribeOnStrand(std::move(leaseId), std::move(owner)));
}

asio::awaitable<bool> SystemStatsService::unsubscribeOnStrand(std::string leaseId, Owner owner) {
    const auto found = leases_.find(owner);
    if (found == leases_.end() || found->second.id != leaseId) co_return false;
    leases_.erase(found);
    if (leases_.empty()) stopPump();
    co_return true;
}

asio::awaitable<void> SystemStatsService::stopAll() {
    co_await bus::runOn(strand_, stopAllOnStrand());
}

asio::awaitable<void> SystemStatsService::stopAllOnStrand() {
    leases_.clear();
    stopPump();
    co_return;
}

asio::awaitable<void> SystemStatsService::endOwner(Owner owner) {
    co_await bus::runOn(strand_, endOwnerOnStrand(std::move(owner)));
}

asio::awaitable<void> SystemStatsService::endOwnerOnStrand(Owner owner) {
    if (leases_.erase(owner) != 0 && leases_.empty()) stopPump();
    co_return;
}

void SystemStatsService::stopPump() {
    ++pumpGeneration_;  // the running pump sees it is no longer wanted
    pumpRunning_ = false;
    if (pumpTimer_) pumpTimer_->cancel();
    pumpTimer_.reset();
    previousCpu_.reset();
}

void SystemStatsService::ensurePump() {
    if (pumpRunning_) return;
    previousCpu_ = statistics_.cpuCounters();
    pumpRunning_ = true;
    asio::co_spawn(strand_, runPump(weak_from_this(), ++pumpGeneration_), asio::detached);
}

asio::awaitable<void> SystemStatsService::runPump(std::weak_ptr<SystemStatsService> weak, std::uint64_t generation) {
    const auto alive = [&]() -> std::shared_ptr<SystemStatsService> {
        auto self = weak.lock();
        return self && self->pumpGeneration_ == generation ? self : nullptr;
    };
    auto self = alive();
    if (!self) co_return;
    const auto interval = self->timing_.sampleInterval;
    auto deadline = std::chrono::steady_clock::now() + interval;
    auto timer = std::make_shared<asio::steady_timer>(self->strand_);
    self->pumpTimer_ = timer;
    self.reset();  // held weakly between steps
    while (true) {
        timer->expires_at(deadline);
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!(self = alive())) co_return;
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(self->leases_, [&](const auto& entry) { return entry.second.expiresAt <= now; });
        if (self->leases_.empty()) {
            self->stopPump();
            co_return;
        }
        const auto sample = self->sample();
        std::vector<Lease> leases;
        for (const auto& [owner, lease] : self->leases_) leases.push_back(lease);
        for (const auto& lease : leases) co_await self->publish(sample, lease);
        if (!alive()) co_return;
        self.reset();
        deadline += interval;
        if (deadline < std::chrono::steady_clock::now()) deadline = std::chrono::steady_clock::now() + interval;
    }
}

asio::awaitable<void> SystemStatsService::firstSample(std::weak_ptr<SystemStatsService> weak, Owner owner) {
    std::chrono::milliseconds delay{};
    {
        auto self = weak.lock();
        if (!self) co_return;
        delay = self->timing_.firstSampleDelay;
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto self = weak.lock();
    if (!self) co_return;
    const auto lease = self->leases_.find(owner);
    if (lease == self->leases_.end()) co_return;
    const Lease held = lease->second;
    co_await self->publish(self->sample(), held);
}

double SystemStatsService::cpuPercentage(const platform::HostStatistics::CpuCounters& previous,
                                         const platform::HostStatistics::CpuCounters& current) {
    const std::uint64_t user = static_cast<std::uint32_t>(current.user - previous.user);
    const std::uint64_t system = static_cast<std::uint32_t>(current.system - previous.system);
    const std::uint64_t nice = static_cast<std::uint32_t>(current.nice - previous.nice);
    const std::uint64_t idle = static_cast<std::uint32_t>(current.idle - previous.idle);
    const std::uint64_t busy = user + system + nice;
    const std::uint64_t total = busy + idle;
    if (total == 0) return 0;
    return std::clamp(static_cast<double>(busy) / static_cast<double>(total) * 100.0, 0.0, 100.0);
}

sys::ThermalState SystemStatsService::wireThermalState(platform::ThermalState state) {
    switch (state) {
        case platform::ThermalState::nominal: return sys::THERMAL_STATE_NOMINAL;
        case platform::ThermalState::fair: return sys::THERMAL_STATE_FAIR;
        case platform::ThermalState::serious: return sys::THERMAL_STATE_SERIOUS;
        case platform::ThermalState::critical: return sys::THERMAL_STATE_CRITICAL;
    }
    return sys::THERMAL_STATE_UNSPECIFIED;
}

SystemStatsService::Sample SystemStatsService::sample() {
    Sample sample;
    const auto current = statistics_.cpuCounters();
    if (current && previousCpu_) sample.cpuPercent = cpuPercentage(*previousCpu_, *current);
    previousCpu_ = current;
    const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    sample.sampledAtMs = static_cast<std::int64_t>(seconds * 1000.0);
    sample.loadAverageOne = platform::HostStatistics::loadAverageOne();
    sample.memory = statistics_.memory();
    sample.uptimeSeconds = static_cast<std::uint64_t>(std::max(0.0, statistics_.uptimeSeconds().value_or(0.0)));
    sample.thermal = wireThermalState(thermal_->current());
    return sample;
}

asio::awaitable<void> SystemStatsService::publish(const Sample& sample, const Lease& lease) {
    sys::StatsSample message;
    message.set_lease_id(lease.id);
    message.set_sampled_at_ms(sample.sampledAtMs);
    if (sample.cpuPercent) {
        auto& cpu = *message.mutable_cpu();
        cpu.set_usage_percent(*sample.cpuPercent);
        if (sample.loadAverageOne) cpu.set_load_average_one(*sample.loadAverageOne);
    }
    if (sample.memory) {
        const auto available = std::min(sample.memory->available, sample.memory->total);
        message.mutable_memory()->set_total_bytes(sample.memory->total);
        message.mutable_memory()->set_used_bytes(sample.memory->total - available);
    }
    message.set_uptime_seconds(sample.uptimeSeconds);
    message.set_thermal_state(sample.thermal);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) co_return;
    co_await publisher_(lease.owner.userId, lease.owner.deviceId, eventName, std::move(bytes));
}

}  // namespace tamzil::host
