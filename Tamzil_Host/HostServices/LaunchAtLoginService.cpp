#include "Tamzil_Host/HostServices/LaunchAtLoginService.hpp"

#include "Platform/Registration/XdgAutostartEntry.hpp"

namespace tamzil::host {

using platform::ServiceRegistrationStatus;

LaunchAtLoginService& LaunchAtLoginService::shared() {
    static LaunchAtLoginService service(
        std::make_shared<platform::XdgAutostartEntry>(platform::XdgAutostartEntry::forCurrentUser()));
    return service;
}

void LaunchAtLoginService::registerAtLogin() {
    const auto status = loginItem_->status();
    switch (status) {
        case ServiceRegistrationStatus::enabled:
            return;
        case ServiceRegistrationStatus::requiresApproval:
            out_ << "[LaunchAtLoginService] app login item requires approval in System Settings\n";
            return;
        case ServiceRegistrationStatus::notRegistered:
        case ServiceRegistrationStatus::notFound:
            try {
                loginItem_->registerService();
                out_ << "[LaunchAtLoginService] registered app login item\n";
            } catch (const std::exception& error) {
                out_ << "[LaunchAtLoginService] unable to register app login item: " << error.what() << "\n";
            }
            return;
    }
    out_ << "[LaunchAtLoginService] unknown app login item status: " << static_cast<int>(status) << "\n";
}

}  // namespace tamzil::host
