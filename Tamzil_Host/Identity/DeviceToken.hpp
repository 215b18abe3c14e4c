#pragma once

#include "Tamzil_Host/Identity/IdentityLog.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::identity {

struct PreviewDeviceTokenClaims {
    std::string targetDeviceId;
    std::vector<int> ports;
    std::optional<std::string> sessionId;
};

struct DeviceTokenClaims {
    std::string iss;
    std::string aud;
    std::string sub;
    std::string did;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> scopes;
    std::optional<PreviewDeviceTokenClaims> preview;
    std::optional<double> iat;
    double exp = 0;
};

class DeviceTokenError : public std::runtime_error {
public:
    enum class Case { wrongDevice, wrongUser, malformed, badAlgorithm, badSignature, verificationKeyUnavailable, badIssuer, expired };

    static DeviceTokenError wrongDevice(const std::string& expected, const std::string& got);
    static DeviceTokenError wrongUser(const std::string& expected, const std::string& got);
    static DeviceTokenError of(Case which);

    Case which() const { return case_; }

private:
    DeviceTokenError(Case which, const std::string& text) : std::runtime_error(text), case_(which) {}
    Case case_;
};

// Reads and verifies the device tokens the maker's web API issues: three
// URL-safe Base64 parts, an Ed25519 signature by the issuer's key.
class DeviceToken {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // verificationKeyPem: the issuer's Ed25519 public key as PEM text of its
    // SubjectPublicKeyInfo (literal "\n" sequences allowed); parsed once here.
    DeviceToken(std::string_view verificationKeyPem, IdentityLog log, Clock clock = {});

    // The verifier configured by the build setting TAMZIL_DEVICE_TOKEN_VERIFICATION_KEY.
    static std::string_view builtInVerificationKeyPem();

    // The raw 32-byte key, or nullopt when the PEM text did not parse.
    const std::optional<std::string>& pinnedVerificationKey() const { return key_; }

    // Throws DeviceTokenError (never wrongDevice or wrongUser).
    DeviceTokenClaims verify(std::string_view token) const;

    static std::optional<DeviceTokenClaims> decodeClaims(std::string_view token);
    // True without readable claims, or when exp + leeway is not after now.
    static bool isExpired(std::string_view token, double leewaySeconds, std::chrono::system_clock::time_point now);
    bool isExpired(std::string_view token, double leewaySeconds = 60) const { return isExpired(token, leewaySeconds, now()); }

    static std::optional<std::string> parseVerificationKey(std::string_view pem);

    std::chrono::system_clock::time_point now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

private:
    std::optional<std::string> key_;
    IdentityLog log_;
    Clock clock_;
};

}  // namespace tamzil::identity
