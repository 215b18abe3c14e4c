#pragma once

#include "Platform/Registration/ServiceRegistration.hpp"

#include <optional>
#include <string>

namespace tamzil::platform {

// A system service unit, asked about and enabled through systemd's manager on
// the system bus. An installed but disabled unit waits for an administrator
// to enable it: that is the "requires approval" state.
class SystemdUnitRegistration final : public ServiceRegistration {
public:
    explicit SystemdUnitRegistration(std::string unitName, std::optional<std::string> busAddress = std::nullopt)
        : unitName_(std::move(unitName)), busAddress_(std::move(busAddress)) {}

    ServiceRegistrationStatus status() override;
    void registerService() override;

    // The registry state for a unit-file state text of systemd.
    static ServiceRegistrationStatus statusForUnitFileState(const std::string& state);

private:
    std::string unitName_;
    std::optional<std::string> busAddress_;
};

}  // namespace tamzil::platform
