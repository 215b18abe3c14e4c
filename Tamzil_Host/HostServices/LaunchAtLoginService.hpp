#pragma once

#include "Platform/Registration/ServiceRegistration.hpp"

#include <iostream>
#include <memory>

namespace tamzil::host {

// Registers the host to start when the user logs in. Reports only by lines
// on standard output.
class LaunchAtLoginService {
public:
    explicit LaunchAtLoginService(std::shared_ptr<platform::ServiceRegistration> loginItem, std::ostream& out = std::cout)
        : loginItem_(std::move(loginItem)), out_(out) {}
    // The desktop session's autostart entry for the running executable.
    static LaunchAtLoginService& shared();

    // Registers unless the item is enabled or the user has switched it off;
    // never unregisters. (The verb "register" is a keyword in C++.)
    void registerAtLogin();

private:
    std::shared_ptr<platform::ServiceRegistration> loginItem_;
    std::ostream& out_;
};

}  // namespace tamzil::host
