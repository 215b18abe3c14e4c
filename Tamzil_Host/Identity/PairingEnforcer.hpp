#pragma once

#include "Tamzil_Host/Identity/IdentityLog.hpp"
#include "Tamzil_Host/Identity/TurnDirectories.hpp"
#include "TamzilBus/BusMessage.hpp"
#include "TamzilBus/BusRequestContext.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::v1::agent {
class AgentTurnEnvelope;
}

namespace tamzil::identity {

class SignedRequestGuard;
class TrustedDevices;

// The gates every guarded bus call passes before its method is looked up, and
// the check of signed agent starts. Admission returns; a refusal throws
// BusError::application(text, permission). Holds no state of its own.
class PairingEnforcer {
public:
    // Admits a scheduled run or throws its refusal (the schedule approvals), awaited on the
    // caller's executor: what it waits on the disk for, it waits on a lane of its own.
    using ScheduleRunCheck =
        std::function<boost::asio::awaitable<void>(v1::agent::AgentTurnEnvelope envelope, std::string userId)>;

    struct Dependencies {
        TrustedDevices& trustedDevices;
        SignedRequestGuard& guard;
        const TurnDirectories& turnDirectories;
        std::string hostDeviceId;
        IdentityLog log;
        ScheduleRunCheck scheduleRunCheck;
    };

    explicit PairingEnforcer(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    // What an admitted agent call must still show on the disk: its workspace, resolved with
    // links followed, is its turn's folder or below it. The gate decides on the text alone;
    // the dispatch resolves both in a bounded step and, when outside, refuses with refuseOutsideTurn.
    struct TurnConfinement {
        std::string workspace;
        std::string turnDirectory;
    };

    // Admits a service-lane call (with what it must still show on the disk, for an agent's
    // call naming a workspace) or throws its refusal.
    std::optional<TurnConfinement> checkServiceLane(std::string_view family, std::string_view method,
                                                    std::string_view payload,
                                                    const bus::BusRequestContext& context) const;
    // The refusal of an admitted agent call whose workspace resolved outside its turn's folder,
    // logged as the gate logs its own.
    [[noreturn]] void refuseOutsideTurn(std::string_view family, std::string_view method, std::string_view event) const;
    void checkUserLane(std::string_view family, std::string_view method, std::string_view payload,
                       const bus::BusRequestContext& context, const std::string& userId) const;
    // The refusal text of a start, or nullopt to accept it. userId is the user id as the
    // dispatch subject carries it (what the phone signs); accountUserId the signed-in user
    // the sending phone must be paired under, userId itself when empty. A scheduled start is
    // answered once its check (which may wait, within its bounds, on the disk) has ended.
    boost::asio::awaitable<std::optional<std::string>> verifyAgentStart(v1::agent::AgentTurnEnvelope envelope,
                                                                        bus::BusMessage message, std::string userId,
                                                                        std::string accountUserId = {}) const;

    static bool isWorkspaceInsideTurn(const std::string& turnDirectory, std::string_view callName,
                                      std::string_view payload);
    static constexpr const char* outsideTurnText = "workspace outside the turn's cwd";
    // Decimal with an optional leading "+" or "-", digits only, within 64 bits.
    static std::optional<std::int64_t> parseTimestamp(std::string_view text);

private:
    boost::asio::awaitable<std::optional<std::string>> verifyScheduledStart(v1::agent::AgentTurnEnvelope envelope,
                                                                            std::string userId) const;
    std::optional<std::string> verifySignedStart(const v1::agent::AgentTurnEnvelope& envelope,
                                                 const bus::BusMessage& message, const std::string& userId,
                                                 const std::string& accountUserId) const;
    [[noreturn]] void refuseServiceLane(std::string_view family, std::string_view method, std::string_view event,
                                        const std::string& reason) const;

    Dependencies deps_;
};

}  // namespace tamzil::identity
