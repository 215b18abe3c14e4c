#pragma once

#include <string>

namespace tamzil::platform {

// Where a program stands with the system's service registry; the numbers are
// the ones the host logs and prints.
enum class ServiceRegistrationStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// A program the system starts on the host's behalf: a login item or a daemon.
class ServiceRegistration {
public:
    virtual ~ServiceRegistration() = default;
    virtual ServiceRegistrationStatus status() = 0;
    // Throws std::runtime_error with a description when the system refuses.
    virtual void registerService() = 0;
};

}  // namespace tamzil::platform
