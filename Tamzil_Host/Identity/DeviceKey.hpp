#pragma once

#include <string_view>

namespace tamzil::identity {

// The one check of a phone's signature: a raw 64-byte P-256 key (X then Y) and a
// raw 64-byte r-then-s signature over SHA-256 of the message.
class DeviceKey {
public:
    static bool verify(std::string_view signature, std::string_view message, std::string_view publicKey);
};

}  // namespace tamzil::identity
