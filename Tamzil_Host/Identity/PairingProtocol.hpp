#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

// The JSON messages of phone pairing: compact objects, lowerCamelCase keys,
// absent optional fields left out, byte strings in padded standard Base64.
namespace tamzil::identity::PairingProtocol {

// A payload that is not a valid message of its kind.
class DecodeError : public std::runtime_error {
public:
    DecodeError() : std::runtime_error("malformed pairing message") {}
};

enum class RequestStatus { alreadyPaired, approved, denied, error };
enum class ConfirmStatus { paired, rejected, error };

struct Request {
    std::string deviceId;
    std::string publicKey;
    std::string label;
};
struct RequestResponse {
    RequestStatus status = RequestStatus::error;
    std::optional<std::string> nonce;
    std::optional<std::string> message;
};
struct Confirm {
    std::string deviceId;
    std::string nonce;
    std::string signature;
};
struct ConfirmResponse {
    ConfirmStatus status = ConfirmStatus::error;
    std::optional<std::string> message;
};
struct StatusRequest {
    std::string deviceId;
    std::string publicKey;
};
struct StatusResponse {
    bool trusted = false;
};
struct RevokeRequest {
    std::string deviceId;
    std::string signature;
};
struct RevokeResponse {
    bool revoked = false;
    std::optional<std::string> message;
};
struct ChangedEvent {
    std::string hostDeviceId;
    bool trusted = false;
};
struct QRPayload {
    std::int64_t v = 2;
    std::string pairingId;
    std::string hostDeviceId;
    std::string hostLabel;
    std::string macEphemeralPubKey;
};

// Each decoder throws DecodeError; each encoder gives compact JSON text.
template <typename Message>
Message decode(const std::string& payload);
std::string encode(const Request& message);
std::string encode(const RequestResponse& message);
std::string encode(const Confirm& message);
std::string encode(const ConfirmResponse& message);
std::string encode(const StatusRequest& message);
std::string encode(const StatusResponse& message);
std::string encode(const RevokeRequest& message);
std::string encode(const RevokeResponse& message);
std::string encode(const ChangedEvent& message);
std::string encode(const QRPayload& message);

// "tamzil-unpair-v1|<user>|<host>|<device>", fields as given.
std::string unpairStatement(const std::string& userId, const std::string& hostDeviceId, const std::string& deviceId);

}  // namespace tamzil::identity::PairingProtocol
