// The host instance's id, its mark and the environment entry its children carry.
#include "Tamzil_Host/Processes/HostInstance.hpp"

#include "Platform/Crypto/SecureRandom.hpp"

namespace tamzil::host {

const std::string& HostInstance::id() {
    static const std::string made = platform::SecureRandom::uuidUppercase();
    return made;
}

const platform::HostInstanceMark& HostInstance::mark() {
    static const platform::HostInstanceMark held{id()};
    return held;
}

const std::string& HostInstance::environmentEntry() {
    static const std::string entry = std::string(variable) + "=" + id();
    return entry;
}

}  // namespace tamzil::host
