#pragma once

#include "Tamzil_Host/Identity/IdentityLog.hpp"
#include "TamzilBus/BusRequestContext.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tamzil::identity {

class PairingApprovalCoordinator;
class TrustedDevices;
class UsedUnpairStatements;

// Serves the "pairing" bus family: pairing a phone through the approval prompt
// and a signed challenge, telling a phone whether it is trusted, and letting a
// phone unpair itself. Checks its callers itself. Refusals are thrown as
// BusError::application with INVALID_ARGUMENT or UNSUPPORTED.
class PairingService {
public:
    // Publishes a device event for (user, device, event, payload); never fails.
    using DeviceEventPublisher =
        std::function<boost::asio::awaitable<void>(std::string userId, std::string deviceId, std::string event, std::string payload)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::chrono::seconds challengeLifetime{120};

    struct Dependencies {
        TrustedDevices& trustedDevices;
        PairingApprovalCoordinator& approval;
        DeviceEventPublisher publishDeviceEvent;
        std::string hostDeviceId;
        IdentityLog log;
        Clock clock;
    };

    // The used unpair statements are kept beside the trusted list (UsedUnpairStatements).
    explicit PairingService(Dependencies dependencies);
    ~PairingService();

    // The answer's message of an unpair whose statement was already carried out.
    static constexpr const char* usedStatementText = "this unpair request was already used";

    // The JSON reply of the method.
    boost::asio::awaitable<std::string> handle(std::string method, std::string payload, bus::BusRequestContext context,
                                               std::string userId);

    // "tamzil-pair-v1|user|host|device|publicKey|nonce"
    static std::string pairStatement(const std::string& userId, const std::string& hostDeviceId,
                                     const std::string& deviceId, const std::string& publicKey, const std::string& nonce);

private:
    struct Pending {
        std::string requesterDeviceId;
        std::string publicKey;
        std::string label;
        std::string uid;
        std::chrono::system_clock::time_point expiresAt;
    };

    boost::asio::awaitable<std::string> request(std::string payload, std::string sender, std::string userId);
    boost::asio::awaitable<std::string> confirm(std::string payload, std::string sender, std::string userId);
    std::string status(const std::string& payload, const std::string& sender);
    boost::asio::awaitable<std::string> revoke(std::string payload, std::string sender, std::string userId);
    boost::asio::awaitable<void> sendChanged(std::string userId, std::string sender, bool trusted);
    std::chrono::system_clock::time_point now() const;

    Dependencies deps_;
    std::mutex mutex_;
    std::map<std::string, Pending> pending_;
    // Used on the trusted list's lane only.
    std::shared_ptr<UsedUnpairStatements> usedUnpairs_;
};

}  // namespace tamzil::identity
