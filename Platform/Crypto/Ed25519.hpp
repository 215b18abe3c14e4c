#pragma once

#include <string_view>

namespace tamzil::platform {

// Ed25519 signature checks with a raw 32-byte public key.
class Ed25519 {
public:
    static constexpr std::size_t publicKeySize = 32;
    static constexpr std::size_t signatureSize = 64;

    // False for a key or signature of another size and for an invalid signature.
    static bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);
};

}  // namespace tamzil::platform
