#include "Platform/Crypto/ConstantTime.hpp"

#include <openssl/crypto.h>

namespace tamzil::platform {

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tamzil::platform
