#pragma once

#include <array>
#include <string_view>

// The header names of bus messages. Names are compared exactly as written.
namespace tamzil::bus::BusHeader {

inline constexpr std::string_view fromDevice = "X-From-Device";
inline constexpr std::string_view fromClientType = "X-From-Client-Type";
inline constexpr std::string_view error = "X-Error";
inline constexpr std::string_view errorCode = "X-Error-Code";
inline constexpr std::string_view streamSubject = "X-Stream-Subject";
inline constexpr std::string_view offset = "X-Offset";
inline constexpr std::string_view offsetSnapshot = "X-Offset-Snapshot";
inline constexpr std::string_view coalesceKey = "X-Coalesce-Key";
inline constexpr std::string_view eventId = "X-Event-Id";
inline constexpr std::string_view expiresAtMs = "X-Expires-At-Ms";
inline constexpr std::string_view requireSuccessAck = "X-Require-Success-Ack";
inline constexpr std::string_view queuedAtMs = "X-Queued-At-Ms";
inline constexpr std::string_view requestId = "X-Request-Id";
inline constexpr std::string_view previewBrowserToken = "X-Preview-Browser-Token";
inline constexpr std::string_view pairingSig = "X-Pairing-Sig";
inline constexpr std::string_view pairingTs = "X-Pairing-Ts";
inline constexpr std::string_view pairingNonce = "X-Pairing-Nonce";
inline constexpr std::string_view turnId = "X-Turn-Id";

inline constexpr std::array<std::string_view, 18> all = {
    fromDevice, fromClientType, error, errorCode, streamSubject, offset,
    offsetSnapshot, coalesceKey, eventId, expiresAtMs, requireSuccessAck, queuedAtMs,
    requestId, previewBrowserToken, pairingSig, pairingTs, pairingNonce, turnId,
};

// The NATS client takes any non-empty name; we also refuse names that would
// break the header block on the wire (controls, blanks, the colon, non-ASCII).
constexpr bool isValidName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == ':') return false;
    }
    return true;
}

}  // namespace tamzil::bus::BusHeader
