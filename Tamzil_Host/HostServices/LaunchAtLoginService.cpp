// LaunchAtLoginService: the login item's look and registration as one bounded disk step.
#include "Tamzil_Host/HostServices/LaunchAtLoginService.hpp"

#include "Platform/Registration/XdgAutostartEntry.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

namespace tamzil::host {

using platform::ServiceRegistrationStatus;

namespace {

constexpr const char* unableLine = "[LaunchAtLoginService] unable to register app login item: ";

}  // namespace

LaunchAtLoginService& LaunchAtLoginService::shared() {
    static LaunchAtLoginService service(platform::XdgAutostartEntry::pathForCurrentUser(), [] {
        return std::make_shared<platform::XdgAutostartEntry>(platform::XdgAutostartEntry::forCurrentUser());
    });
    return service;
}

boost::asio::awaitable<void> LaunchAtLoginService::registerAtLogin(std::shared_ptr<DiskWorkRunner> runner) {
    const DiskStep step{entryPath_.string(), entryPath_.string(), stepBound};
    auto work = [makeItem = makeItem_] { return registration(*makeItem()); };
    std::string line;
    try {
        line = co_await runner->run(step, std::move(work));
    } catch (const std::exception& error) {
        line = std::string(unableLine) + error.what() + "\n";
    }
    out_ << line;
}

std::string LaunchAtLoginService::registration(platform::ServiceRegistration& item) {
    const auto status = item.status();
    switch (status) {
        case ServiceRegistrationStatus::enabled:
            return {};
        case ServiceRegistrationStatus::requiresApproval:
            return "[LaunchAtLoginService] app login item requires approval in System Settings\n";
        case ServiceRegistrationStatus::notRegistered:
        case ServiceRegistrationStatus::notFound:
            try {
                item.registerService();
                return "[LaunchAtLoginService] registered app login item\n";
            } catch (const std::exception& error) {
                return std::string(unableLine) + error.what() + "\n";
            }
    }
    return "[LaunchAtLoginService] unknown app login item status: " + std::to_string(static_cast<int>(status)) + "\n";
}

}  // namespace tamzil::host
