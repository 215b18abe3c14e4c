// Publishes the host's usage report at most once a minute after activity, retrying undelivered reports.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::transcripts {

class AgentUsageReportPublisher : public std::enable_shared_from_this<AgentUsageReportPublisher> {
public:
    static constexpr const char* logCategory = "agent-usage-report";

    struct Dependencies {
        // AgentTranscriptUsageService::report.
        std::function<boost::asio::awaitable<v1::agent::TranscriptUsageResponse>(v1::agent::TranscriptUsageRequest)> transcriptReport;
        // The agents' rate-limit windows; throws on failure. May be empty while no agent service exists.
        std::function<boost::asio::awaitable<v1::agent::UsageResponse>(v1::agent::UsageRequest)> rateLimits;
        // The host bus's publishUsageReport: false when the session is down or of another user, throws on a publish failure.
        std::function<boost::asio::awaitable<bool>(std::string userId, std::string deviceId, std::string reportBytes)> publishUsageReport;
    };

    struct Options {
        std::chrono::nanoseconds reportInterval = std::chrono::seconds(60);
        // The clock of the report spacing; it runs on while the machine sleeps.
        std::function<std::uint64_t()> continuousNowNs;
        std::function<v1::agent::TranscriptUsageRequest()> yearToDate;
    };

    static std::shared_ptr<AgentUsageReportPublisher> create(boost::asio::any_io_executor executor, host::RemoteLogger& logger,
                                                             Dependencies dependencies, Options options);
    static std::shared_ptr<AgentUsageReportPublisher> create(boost::asio::any_io_executor executor, host::RemoteLogger& logger,
                                                             Dependencies dependencies);

    // A session started (no agent) or an agent run ended (its kind as agentId).
    void noteActivity(std::string userId, std::string deviceId, std::optional<std::string> agentId = std::nullopt);
    void stop();

    // The first 16 hexadecimal digits of SHA-256(host name, U+0000, home path).
    static std::string hostFingerprint();
    static std::string hostFingerprint(std::string_view hostName, std::string_view homePath);
    // January 1 of this year to today in the system's time zone, with activity.
    static v1::agent::TranscriptUsageRequest yearToDateWindow();
    static v1::agent::TranscriptUsageRequest yearToDateWindow(std::int64_t nowMs, const std::string& timeZone);

private:
    struct Identity {
        std::string userId;
        std::string deviceId;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    AgentUsageReportPublisher(boost::asio::any_io_executor executor, host::RemoteLogger& logger, Dependencies dependencies, Options options);

    void noteOnActor(std::string userId, std::string deviceId, std::optional<std::string> agentId);
    void stopOnActor();
    static boost::asio::awaitable<void> runReportLoop(std::weak_ptr<AgentUsageReportPublisher> publisher, std::uint64_t generation);
    boost::asio::awaitable<bool> publishReport(std::string userId, std::string deviceId, std::vector<std::string> agentIds,
                                               std::uint64_t generation);
    boost::asio::awaitable<std::optional<v1::agent::TranscriptUsageResponse>> collectTranscript(std::string deviceId);
    boost::asio::awaitable<std::optional<v1::agent::UsageResponse>> collectRateLimits(std::vector<std::string> agentIds,
                                                                                      std::string deviceId);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    host::RemoteLogger& logger_;
    Dependencies dependencies_;
    Options options_;
    std::optional<Identity> identity_;
    std::set<std::string> pendingAgentIds_;
    bool pendingReport_ = false;
    bool taskRunning_ = false;
    std::shared_ptr<platform::Timer> sleep_;
    std::optional<std::uint64_t> nextReportAtNs_;
    std::uint64_t generation_ = 0;
};

}  // namespace tamzil::transcripts
