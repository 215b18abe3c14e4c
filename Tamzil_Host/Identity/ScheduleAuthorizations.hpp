// The stored approvals of scheduled agent runs: checked on a published copy, changed in order on a write lane of their own.
#pragma once

#include "Platform/Files/DiskWriteLane.hpp"
#include "Tamzil_Host/Identity/IdentityLog.hpp"
#include "TamzilBus/BusRequestContext.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::v1::agent {
class AgentTurnEnvelope;
}

namespace tamzil::platform {
class DiskWriteWait;
}

namespace tamzil::identity {

class PairingEnforcer;
class TrustedDevices;
struct ScheduleApprovalsState;

// The approvals of scheduled agent runs that paired phones stored on this host,
// kept in schedule_authorizations.json, with the two bus methods that change
// them and the check that admits a scheduled run. A check and the change it
// decides are made under one short lock over the approvals as decided (those on
// disk and the changes still being written), so a check, a revocation and a
// renewal never interleave and a consumed slot is consumed at once. No disk work
// runs under that lock: changes are written one at a time, in order, on a lane of
// their own, and the call that made one waits for it outside every lock, at most
// writeBound, then is refused saying what holds it. A change is reported as made
// only once written; one whose write fails, or had not begun at the bound, is
// taken back.
class ScheduleAuthorizations {
public:
    struct Definition {
        struct Settings {
            std::string permissionMode;
            std::string mode;
            std::string reasoningLevel;
            bool fastMode = false;
            std::string contextWindow;
            friend bool operator==(const Settings&, const Settings&) = default;
        };

        std::string title;
        std::string prompt;
        std::string deviceId;
        std::string cwd;
        std::string agent;
        std::string model;
        Settings config;
        std::string frequency;
        std::int64_t hour = 0;
        std::int64_t minute = 0;
        std::int64_t weekday = 0;
        std::string timezone;
        bool enabled = false;
        std::int64_t revision = 0;

        friend bool operator==(const Definition&, const Definition&) = default;

        static std::optional<Definition> decode(const nlohmann::json& json);
        nlohmann::json encode() const;
        bool isValidForHost(const std::string& hostDeviceId) const;
        // Whether the instant (Unix seconds) is a due slot of the recurrence.
        bool matchesSlot(double instant, std::optional<double> lastRun) const;
    };

    struct Approval {
        std::string id;
        std::string userId;
        std::string requesterId;
        std::string publicKey;
        std::int64_t pairedAt = 0;
        Definition definition;
        // Unix seconds; stored as seconds since 2001-01-01.
        double issuedAt = 0;
        double expiresAt = 0;
        bool revoked = false;
        std::optional<double> lastRunAt;
    };

    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr const char* fileName = "schedule_authorizations.json";
    static constexpr double approvalLifetimeSeconds = 31'536'000;
    static constexpr std::size_t maxDefinitionBytes = 160'000;
    // How long a call waits for its change to be written before it is refused without it.
    static constexpr std::chrono::seconds writeBound{5};
    static constexpr const char* writeBoundTimerName = "schedule approvals write";
    // How long a call waits for the file's first read before it is refused, saying so.
    static constexpr std::chrono::seconds readBound{5};
    static constexpr const char* readBoundTimerName = "schedule approvals read";

    struct Dependencies {
        std::filesystem::path file;
        TrustedDevices& trustedDevices;
        const PairingEnforcer& enforcer;
        std::string hostDeviceId;
        Clock clock;
        IdentityLog log = {};
    };

    explicit ScheduleAuthorizations(Dependencies dependencies);
    // A write under way ends on its own lane.
    ~ScheduleAuthorizations();
    ScheduleAuthorizations(const ScheduleAuthorizations&) = delete;
    ScheduleAuthorizations& operator=(const ScheduleAuthorizations&) = delete;

    // Serves "authorize_schedule" (any other name) and "revoke_schedule"; returns the reply
    // payload. The file's first read and the change's write run on the lane, awaited on the
    // caller's executor within readBound and writeBound: no thread of the caller's waits on the disk.
    boost::asio::awaitable<std::string> authorize(std::string method, std::string payload, bus::BusRequestContext context,
                                                  std::string userId);
    // Admits and records a scheduled run, or throws its refusal. The file's first read and the
    // run's record run on the lane, awaited on the caller's executor within readBound and
    // writeBound: a run whose record is not written within writeBound is refused.
    boost::asio::awaitable<void> verifyRun(v1::agent::AgentTurnEnvelope envelope, std::string userId);

    static std::string approvalKey(const std::string& userId, const std::string& scheduleId);
    static void checkStartMatches(const v1::agent::AgentTurnEnvelope& envelope, const Definition& definition);

    // The approvals as decided: those written and those being written.
    std::map<std::string, Approval> storedApprovals();

private:
    struct AdmittedCaller {
        std::string publicKey;
        std::int64_t pairedAt = 0;
    };
    struct PostedStore {
        std::shared_ptr<platform::DiskWriteLane::Ticket> ticket;
        std::uint64_t change = 0;
    };

    static std::optional<std::map<std::string, Approval>> decodeFile(const std::string& text);
    // Reads the file once, outside the decision lock. Throws BusError (unavailable)
    // when the file cannot be read now, and when it does not decode, after moving it aside.
    void loadApprovals();
    static void readApprovals(ScheduleApprovalsState& state, const IdentityLog& log);
    boost::asio::awaitable<void> awaitApprovalsRead();
    AdmittedCaller admitCaller(const std::string& method, const std::string& payload,
                               const bus::BusRequestContext& context, const std::string& userId) const;
    std::string decide(const std::string& method, const std::string& payload, const bus::BusRequestContext& context,
                       const std::string& userId, const AdmittedCaller& caller, const platform::DiskWriteWait& wait,
                       std::optional<PostedStore>& posted);
    // Under the decision lock: the run admitted and its record posted, or its refusal thrown.
    PostedStore admitRun(const v1::agent::AgentTurnEnvelope& envelope, const std::string& userId,
                         const std::string& key, const platform::DiskWriteWait& wait);
    boost::asio::awaitable<void> awaitStored(platform::DiskWriteWait& wait, PostedStore posted);
    [[noreturn]] void refuseUnstored(platform::DiskWriteLane::Ticket& ticket, std::uint64_t change);
    std::shared_ptr<platform::DiskWriteLane::Ticket> postStore(const Approval& approval, const std::string& key,
                                                               std::uint64_t& change, std::function<void(std::exception_ptr)> ended);
    double now() const;

    Dependencies deps_;
    std::shared_ptr<ScheduleApprovalsState> state_;
    platform::DiskWriteLane lane_;
};

}  // namespace tamzil::identity
