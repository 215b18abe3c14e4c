#pragma once

#include <stdexcept>
#include <string>

namespace tamzil::platform {

// A failure of the crypto library: a key it refuses, a random source that fails.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tamzil::platform
