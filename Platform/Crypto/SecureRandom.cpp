#include "Platform/Crypto/SecureRandom.hpp"

#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Digests.hpp"

#include <openssl/rand.h>

#include <climits>

namespace tamzil::platform {

std::string SecureRandom::bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > INT_MAX || RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw CryptoError("secure random source failed");
    return out;
}

std::string SecureRandom::uuidLowercase() {
    std::string raw = bytes(16);
    raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
    const std::string hex = hexLower(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string SecureRandom::uuidUppercase() {
    std::string text = uuidLowercase();
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace tamzil::platform
