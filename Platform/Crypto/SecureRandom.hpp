#pragma once

#include <cstddef>
#include <string>

namespace tamzil::platform {

// Bytes from the operating system's cryptographically secure random source.
class SecureRandom {
public:
    // Throws CryptoError when the source fails.
    static std::string bytes(std::size_t count);
    // A new random (version 4) UUID in lower-case text form, 36 characters.
    static std::string uuidLowercase();
    // The same in upper-case text form.
    static std::string uuidUppercase();
};

}  // namespace tamzil::platform
