#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace tamzil::platform {

// NIST P-256 operations over the raw encodings phones and sealers use.
class P256 {
public:
    static constexpr std::size_t rawPublicKeySize = 64;     // X then Y, big-endian
    static constexpr std::size_t x963PublicKeySize = 65;    // 0x04, X, Y
    static constexpr std::size_t rawSignatureSize = 64;     // r then s, big-endian

    // Checks a raw r||s ECDSA signature over SHA-256(message) with a raw 64-byte
    // public key. False for every malformed input; never throws.
    static bool verifyRaw(std::string_view signature, std::string_view message, std::string_view rawPublicKey);
};

// A P-256 private key for key agreement, made fresh from the secure random source.
// Kept in memory only.
class P256KeyAgreementKey {
public:
    // Throws CryptoError when no key can be made.
    P256KeyAgreementKey();
    ~P256KeyAgreementKey();
    P256KeyAgreementKey(const P256KeyAgreementKey& other);
    P256KeyAgreementKey& operator=(const P256KeyAgreementKey& other);
    P256KeyAgreementKey(P256KeyAgreementKey&&) noexcept;
    P256KeyAgreementKey& operator=(P256KeyAgreementKey&&) noexcept;

    // The public key in uncompressed X9.63 form (65 bytes).
    std::string publicKeyX963() const;

    // The ECDH shared secret (the 32-byte X coordinate) with a peer key in X9.63
    // form. Throws CryptoError when the peer key is not a valid point.
    std::string sharedSecret(std::string_view peerPublicKeyX963) const;

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace tamzil::platform
