#pragma once

#include "Platform/Http/HttpsClient.hpp"
#include "Tamzil_Host/Identity/IdentityLog.hpp"
#include "Tamzil_Host/Identity/PairSeal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::identity {

class AuthService;
class TrustedDevices;

// Pairs a phone through a QR code instead of the approval prompt: shows a
// one-time pairing id and key, polls the maker's web API for the phone's
// redemption, checks it, adopts the sealed device token and trusts the phone.
// The views only call start, reset and copyPayloadCode and show the published
// fields; every decision is made here.
//
// Operations run on the main executor (serial, shared with AuthService); the
// published fields may be read from any thread.
class QRPairingCoordinator : public std::enable_shared_from_this<QRPairingCoordinator> {
public:
    enum class Phase { paired, failed, idle, displaying, redeeming, expired };

    struct State {
        Phase phase = Phase::idle;
        // The phone's label for paired, the message for failed.
        std::string text;

        static State of(Phase phase, std::string text = {}) { return {phase, std::move(text)}; }
        friend bool operator==(const State& a, const State& b) {
            const bool carriesText = a.phase == Phase::paired || a.phase == Phase::failed;
            return a.phase == b.phase && (!carriesText || a.text == b.text);
        }
    };

    // A redemption refused by one of the checks; what() is the reason shown.
    class PairError : public std::runtime_error {
    public:
        static PairError rejected(const std::string& reason) { return PairError(reason); }

    private:
        explicit PairError(const std::string& reason) : std::runtime_error(reason) {}
    };

    // What the web API holds for a redeemed code.
    struct RedeemResponse {
        std::string uid;
        std::optional<std::string> email;
        std::optional<std::string> displayName;
        PairSeal::SealedBox sealed;
        std::string phonePubKey;
        std::string phoneDeviceId;
        std::string phoneLabel;
        std::string signature;
        std::string hostDeviceId;
        std::string macEphemeralPubKey;

        // Throws std::invalid_argument for a body that does not decode.
        static RedeemResponse decode(const std::string& body);
    };

    // The rendered code: one byte a pixel (0 dark, 255 light), size by size.
    struct QRImage {
        int size = 0;
        std::vector<unsigned char> pixels;
    };

    // The pace of the two tasks; tests shorten it.
    struct Timing {
        std::chrono::milliseconds tick{1000};
        std::chrono::milliseconds retryPause{1000};
    };

    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        std::string webApiBaseAddress;
        platform::HttpsClient::Trust webApiTrust;
        std::shared_ptr<AuthService> auth;
        // Must outlive the coordinator.
        TrustedDevices& trustedDevices;
        std::string hostDeviceId;
        std::string hostLabel;
        IdentityLog log;
        std::function<std::chrono::system_clock::time_point()> clock;
        // Replaces the general pasteboard's content with the text.
        std::function<void(const std::string&)> copyToPasteboard;
        // Any published field changed; called on the main executor.
        std::function<void()> changed;
        Timing timing;
    };

    static constexpr const char* category = "qr-pairing";
    static constexpr int codeLifetimeSeconds = 120;
    static constexpr std::chrono::seconds requestTimeout{30};
    static constexpr int qrScale = 10;

    static std::shared_ptr<QRPairingCoordinator> create(Dependencies dependencies);
    ~QRPairingCoordinator();
    QRPairingCoordinator(const QRPairingCoordinator&) = delete;
    QRPairingCoordinator& operator=(const QRPairingCoordinator&) = delete;

    void start();
    void reset();
    void copyPayloadCode();

    State state() const;
    std::optional<QRImage> qrImage() const;
    std::optional<std::string> payloadCode() const;
    int secondsRemaining() const;
    // "%d:%02d" of minutes and seconds.
    std::string countdownText() const;

    // "tamzil-pair-v2|uid|hostDeviceId|phoneDeviceId|phonePubKey|macEphemeralPubKey|pairingId"
    static std::string redemptionStatement(const RedeemResponse& response, const std::string& pairingId);

private:
    struct Task;

    explicit QRPairingCoordinator(Dependencies dependencies);

    static boost::asio::awaitable<void> poll(std::weak_ptr<QRPairingCoordinator> weak, std::shared_ptr<Task> task,
                                             std::string pairingId, PairSeal seal);
    static boost::asio::awaitable<void> countdown(std::weak_ptr<QRPairingCoordinator> weak, std::shared_ptr<Task> task);
    static boost::asio::awaitable<bool> pause(std::shared_ptr<Task> task, std::chrono::milliseconds duration);
    boost::asio::awaitable<std::optional<platform::HttpsResponse>> fetch(std::shared_ptr<Task> task, std::string url);
    boost::asio::awaitable<void> redeem(std::string body, std::string pairingId, const PairSeal& seal);

    void setState(State state);
    void setSecondsRemaining(int seconds);
    void notifyChanged() const;
    std::chrono::system_clock::time_point now() const;

    Dependencies deps_;
    platform::HttpsClient web_;
    std::shared_ptr<Task> pollTask_;
    std::shared_ptr<Task> tickTask_;
    std::optional<PairSeal> seal_;

    mutable std::mutex mutex_;
    State state_;
    std::optional<QRImage> qrImage_;
    std::optional<std::string> payloadCode_;
    int secondsRemaining_ = 0;
};

}  // namespace tamzil::identity
