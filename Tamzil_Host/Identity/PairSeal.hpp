#pragma once

#include "Platform/Crypto/P256.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace tamzil::identity {

// The one-time key pair of one pairing QR code and the opening of the box sealed
// to it: ephemeral-static ECDH on P-256, HKDF-SHA256 ("tamzil-pair-seal-v1"),
// AES-256-GCM with this seal's public key as additional data. Opens only.
class PairSeal {
public:
    struct SealedBox {
        std::int64_t v = 1;
        std::string epk;  // Base64 fields
        std::string iv;
        std::string ct;
        std::string tag;

        // Throws std::invalid_argument for a missing key or another type.
        static SealedBox fromJson(const nlohmann::json& object);
        nlohmann::json toJson() const;
    };

    class SealError : public std::runtime_error {
    public:
        enum class Case { unsupportedVersion, malformedBox, openFailed };
        explicit SealError(Case which);
        Case which() const { return case_; }

    private:
        Case case_;
    };

    static constexpr const char* keyDerivationInfo = "tamzil-pair-seal-v1";

    PairSeal() = default;

    // Uncompressed X9.63 form, 65 bytes.
    std::string publicKeyX963() const { return privateKey_.publicKeyX963(); }

    // The plaintext; throws SealError, or CryptoError for an "epk" that is not a P-256 point.
    std::string open(const SealedBox& box) const;

    // The sealing side, for peers and tests: what a redeemer sends back.
    static SealedBox seal(const std::string& recipientX963, const std::string& plaintext);

private:
    platform::P256KeyAgreementKey privateKey_;
};

}  // namespace tamzil::identity
