#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::platform {

// Keyed hashing, key derivation and authenticated encryption over byte strings.
class SymmetricCrypto {
public:
    static std::string hmacSha256(std::string_view key, std::string_view data);

    // HKDF-SHA256 (extract and expand); an empty salt is the zero-length salt.
    static std::string hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                                  std::size_t length);

    struct Sealed {
        std::string ciphertext;
        std::string tag;  // 16 bytes
    };
    // AES-256-GCM with a 32-byte key. Throws CryptoError for a refused key or nonce.
    static Sealed aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                std::string_view additionalData);
    // The plaintext, or nullopt when the key, nonce or tag is refused or the box
    // does not authenticate.
    static std::optional<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce,
                                                    std::string_view ciphertext, std::string_view tag,
                                                    std::string_view additionalData);
};

}  // namespace tamzil::platform
