#include "Tamzil_Host/Identity/DeviceKey.hpp"

#include "Platform/Crypto/P256.hpp"

namespace tamzil::identity {

bool DeviceKey::verify(std::string_view signature, std::string_view message, std::string_view publicKey) {
    return platform::P256::verifyRaw(signature, message, publicKey);
}

}  // namespace tamzil::identity
