#include "Platform/Registration/SystemdUnitRegistration.hpp"

#include "Platform/Power/SdBus.hpp"

#include <array>
#include <cstring>
#include <set>
#include <stdexcept>

namespace tamzil::platform {

namespace {

constexpr const char* systemdService = "org.freedesktop.systemd1";
constexpr const char* systemdPath = "/org/freedesktop/systemd1";
constexpr const char* systemdManager = "org.freedesktop.systemd1.Manager";

std::string describe(int code, const sd_bus_error& error) {
    if (sd_bus_error_is_set(&error)) return error.message ? error.message : error.name;
    return std::strerror(-code);
}

}  // namespace

ServiceRegistrationStatus SystemdUnitRegistration::statusForUnitFileState(const std::string& state) {
    // The states systemctl is-enabled counts as enabled. A linked unit is only
    // made available, not enabled: like a disabled one it waits for an administrator.
    static const std::set<std::string> enabled = {"enabled", "enabled-runtime", "static", "alias", "indirect", "generated", "transient"};
    static const std::set<std::string> waiting = {"disabled", "linked", "linked-runtime", "masked", "masked-runtime"};
    if (enabled.contains(state)) return ServiceRegistrationStatus::enabled;
    if (waiting.contains(state)) return ServiceRegistrationStatus::requiresApproval;
    return ServiceRegistrationStatus::notFound;
}

ServiceRegistrationStatus SystemdUnitRegistration::status() {
    int code = 0;
    SdBusPointer bus = openSdBus(busAddress_, code);
    if (!bus) return ServiceRegistrationStatus::notFound;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    code = sd_bus_call_method(bus.get(), systemdService, systemdPath, systemdManager, "GetUnitFileState", &error, &reply,
                              "s", unitName_.c_str());
    const char* state = nullptr;
    if (code >= 0) code = sd_bus_message_read(reply, "s", &state);
    const std::string text = code >= 0 && state ? state : "";
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return statusForUnitFileState(text);
}

void SystemdUnitRegistration::registerService() {
    int code = 0;
    SdBusPointer bus = openSdBus(busAddress_, code);
    if (!bus) throw std::runtime_error("system bus unavailable: " + std::string(std::strerror(-code)));
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* request = nullptr;
    sd_bus_message* reply = nullptr;
    code = sd_bus_message_new_method_call(bus.get(), &request, systemdService, systemdPath, systemdManager, "EnableUnitFiles");
    if (code >= 0) code = sd_bus_message_append_strv(request, std::array<char*, 2>{unitName_.data(), nullptr}.data());
    if (code >= 0) code = sd_bus_message_append(request, "bb", 0, 0);
    if (code >= 0) code = sd_bus_call(bus.get(), request, 0, &error, &reply);
    const std::string description = code < 0 ? describe(code, error) : "";
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    sd_bus_error_free(&error);
    if (code < 0) throw std::runtime_error(description);
}

}  // namespace tamzil::platform
