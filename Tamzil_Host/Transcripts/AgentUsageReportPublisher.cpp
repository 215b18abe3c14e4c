// The usage report loop: debounced reports, retries, the host fingerprint and the year-to-date window.
#include "Tamzil_Host/Transcripts/AgentUsageReportPublisher.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/StandardFolders.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageWindow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>
#include <unistd.h>

namespace tamzil::transcripts {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using v1::agent::TranscriptUsageRequest;
using v1::agent::TranscriptUsageResponse;

namespace {

std::uint64_t bootTimeNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

}  // namespace

std::shared_ptr<AgentUsageReportPublisher> AgentUsageReportPublisher::create(asio::any_io_executor executor, host::RemoteLogger& logger,
                                                                             Dependencies dependencies, Options options) {
    return std::shared_ptr<AgentUsageReportPublisher>(
        new AgentUsageReportPublisher(std::move(executor), logger, std::move(dependencies), std::move(options)));
}

std::shared_ptr<AgentUsageReportPublisher> AgentUsageReportPublisher::create(asio::any_io_executor executor, host::RemoteLogger& logger,
                                                                             Dependencies dependencies) {
    return create(std::move(executor), logger, std::move(dependencies), Options{});
}

AgentUsageReportPublisher::AgentUsageReportPublisher(asio::any_io_executor executor, host::RemoteLogger& logger,
                                                     Dependencies dependencies, Options options)
    : strand_(asio::make_strand(executor)), logger_(logger), dependencies_(std::move(dependencies)), options_(std::move(options)) {
    if (!options_.continuousNowNs) options_.continuousNowNs = &bootTimeNowNs;
    if (!options_.yearToDate) options_.yearToDate = [] { return yearToDateWindow(); };
}

std::string AgentUsageReportPublisher::hostFingerprint(std::string_view hostName, std::string_view homePath) {
    std::string text(hostName);
    text.push_back('\0');
    text.append(homePath);
    const auto digest = platform::sha256(text);
    return platform::hexLower(digest.data(), 8);
}

std::string AgentUsageReportPublisher::hostFingerprint() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return hostFingerprint(name, platform::StandardFolders::home().string());
}

TranscriptUsageRequest AgentUsageReportPublisher::yearToDateWindow(std::int64_t nowMs, const std::string& timeZone) {
    const std::string today = formatDay(nowMs, timeZone);
    TranscriptUsageRequest request;
    request.set_since_day(today.substr(0, 4) + "-01-01");
    request.set_until_day(today);
    request.set_time_zone(timeZone);
    request.set_include_activity(true);
    return request;
}

TranscriptUsageRequest AgentUsageReportPublisher::yearToDateWindow() {
    return yearToDateWindow(wallClockNowMs(), systemTimeZoneIdentifier());
}

void AgentUsageReportPublisher::noteActivity(std::string userId, std::string deviceId, std::optional<std::string> agentId) {
    asio::post(strand_, [self = shared_from_this(), userId = std::move(userId), deviceId = std::move(deviceId),
                         agentId = std::move(agentId)]() mutable { self->noteOnActor(std::move(userId), std::move(deviceId), std::move(agentId)); });
}

void AgentUsageReportPublisher::stop() {
    asio::post(strand_, [self = shared_from_this()] { self->stopOnActor(); });
}

void AgentUsageReportPublisher::stopOnActor() {
    ++generation_;
    if (sleep_) sleep_->cancel();
    sleep_.reset();
    taskRunning_ = false;
    identity_.reset();
    pendingAgentIds_.clear();
    pendingReport_ = false;
    nextReportAtNs_.reset();
}

void AgentUsageReportPublisher::noteOnActor(std::string userId, std::string deviceId, std::optional<std::string> agentId) {
    if (userId.empty() || deviceId.empty()) return;
    Identity identity{std::move(userId), std::move(deviceId)};
    if (!identity_ || *identity_ != identity) {
        stopOnActor();
        identity_ = std::move(identity);
    }
    pendingReport_ = true;
    if (agentId) pendingAgentIds_.insert(std::move(*agentId));
    if (taskRunning_) return;
    taskRunning_ = true;
    asio::co_spawn(strand_, runReportLoop(weak_from_this(), generation_), asio::detached);
}

asio::awaitable<void> AgentUsageReportPublisher::runReportLoop(std::weak_ptr<AgentUsageReportPublisher> publisher, std::uint64_t generation) {
    for (;;) {
        std::shared_ptr<platform::Timer> sleep;
        {
            auto self = publisher.lock();
            if (!self || self->generation_ != generation || !self->pendingReport_) break;
            if (self->nextReportAtNs_) {
                sleep = std::make_shared<platform::Timer>(self->strand_, "usage report interval");
                self->sleep_ = sleep;
            }
        }
        // Sleep on the continuous clock: the steady timer stands still in a suspend, so it is re-armed against the clock.
        while (sleep) {
            std::uint64_t dueNs = 0, nowNs = 0;
            {
                auto self = publisher.lock();
                if (!self || self->generation_ != generation || !self->nextReportAtNs_) break;
                dueNs = *self->nextReportAtNs_;
                nowNs = self->options_.continuousNowNs();
            }
            if (nowNs >= dueNs) break;
            sleep->expires_after(std::chrono::nanoseconds(dueNs - nowNs));
            boost::system::error_code ended;
            co_await sleep->async_wait(asio::redirect_error(asio::use_awaitable, ended));
            if (ended) break;
        }

        auto self = publisher.lock();
        if (!self || self->generation_ != generation || !self->identity_) co_return;
        self->sleep_.reset();
        std::vector<std::string> agentIds(self->pendingAgentIds_.begin(), self->pendingAgentIds_.end());
        self->pendingAgentIds_.clear();
        self->pendingReport_ = false;
        const Identity identity = *self->identity_;
        const bool published = co_await self->publishReport(identity.userId, identity.deviceId, agentIds, generation);
        if (self->generation_ != generation) co_return;
        self->nextReportAtNs_ = self->options_.continuousNowNs() + static_cast<std::uint64_t>(self->options_.reportInterval.count());
        if (!published) {
            self->pendingReport_ = true;
            self->pendingAgentIds_.insert(agentIds.begin(), agentIds.end());
        }
    }
    auto self = publisher.lock();
    if (self && self->generation_ == generation) self->taskRunning_ = false;
}

asio::awaitable<std::optional<TranscriptUsageResponse>> AgentUsageReportPublisher::collectTranscript(std::string deviceId) {
    try {
        TranscriptUsageResponse response = co_await dependencies_.transcriptReport(options_.yearToDate());
        co_return response;
    } catch (const std::exception& error) {
        host::LogMetadata metadata;
        metadata["deviceId"] = deviceId;
        metadata["error"] = error.what();
        logger_.log("warning", logCategory, "transcript collection failed", metadata);
        co_return std::nullopt;
    }
}

asio::awaitable<std::optional<v1::agent::UsageResponse>> AgentUsageReportPublisher::collectRateLimits(std::vector<std::string> agentIds,
                                                                                                      std::string deviceId) {
    if (agentIds.empty()) co_return std::nullopt;
    try {
        if (!dependencies_.rateLimits) throw std::runtime_error("no agent usage service");
        v1::agent::UsageRequest request;
        for (const auto& id : agentIds) request.add_agent_ids(id);
        v1::agent::UsageResponse response = co_await dependencies_.rateLimits(std::move(request));
        co_return response;
    } catch (const std::exception& error) {
        host::LogMetadata metadata;
        metadata["deviceId"] = deviceId;
        metadata["error"] = error.what();
        logger_.log("warning", logCategory, "rate-limit collection failed", metadata);
        co_return std::nullopt;
    }
}

asio::awaitable<bool> AgentUsageReportPublisher::publishReport(std::string userId, std::string deviceId, std::vector<std::string> agentIds,
                                                               std::uint64_t generation) {
    v1::agent::UsageReport report;
    report.set_user_id(userId);
    report.set_device_id(deviceId);
    report.set_machine_id(hostFingerprint());
    report.set_captured_at_ms(wallClockNowMs());

    // The transcript report runs while the rate limits are collected; neither throws.
    auto both = co_await (collectTranscript(deviceId) && collectRateLimits(agentIds, deviceId));
    auto& transcript = std::get<0>(both);
    auto& rateLimits = std::get<1>(both);
    if (rateLimits) *report.mutable_rate_limits() = std::move(*rateLimits->mutable_agents());
    if (transcript) {
        *report.mutable_buckets() = std::move(*transcript->mutable_token_usage());
        *report.mutable_tool_buckets() = std::move(*transcript->mutable_tool_usage());
        *report.mutable_change_buckets() = std::move(*transcript->mutable_code_changes());
    } else if (report.rate_limits().empty()) {
        co_return false;
    }
    if (generation_ != generation) co_return false;

    std::string bytes;
    host::LogMetadata failure;
    failure["deviceId"] = deviceId;
    if (!report.SerializeToString(&bytes)) {
        failure["error"] = "the usage report could not be encoded";
        logger_.log("warning", logCategory, "usage report failed", failure);
        co_return false;
    }
    const std::size_t payloadBytes = bytes.size();
    bool published = false;
    try {
        published = co_await dependencies_.publishUsageReport(userId, deviceId, std::move(bytes));
    } catch (const std::exception& error) {
        failure["error"] = error.what();
        logger_.log("warning", logCategory, "usage report failed", failure);
        co_return false;
    }
    if (!published) co_return false;
    std::vector<std::string> reported;
    for (const auto& agent : report.rate_limits()) reported.push_back(agent.agent_id());
    host::LogMetadata metadata;
    metadata["deviceId"] = deviceId;
    metadata["buckets"] = report.buckets_size();
    metadata["agents"] = joined(reported);
    metadata["payloadBytes"] = payloadBytes;
    logger_.log("info", logCategory, "usage report published", metadata);
    co_return true;
}

}  // namespace tamzil::transcripts
