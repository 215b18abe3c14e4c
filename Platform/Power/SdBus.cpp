#include "Platform/Power/SdBus.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tamzil::platform {

SdBusPointer openSdBus(const std::optional<std::string>& address, int& errorCode) {
    sd_bus* bus = nullptr;
    if (!address) {
        errorCode = sd_bus_open_system(&bus);
        return SdBusPointer(errorCode < 0 ? nullptr : bus);
    }
    errorCode = sd_bus_new(&bus);
    if (errorCode < 0) return nullptr;
    SdBusPointer owned(bus);
    if ((errorCode = sd_bus_set_address(bus, address->c_str())) < 0) return nullptr;
    if ((errorCode = sd_bus_set_bus_client(bus, 1)) < 0) return nullptr;
    if ((errorCode = sd_bus_start(bus)) < 0) return nullptr;
    return owned;
}

int takeInhibitorLock(sd_bus* bus, const char* what, const char* who, const char* why, const char* mode,
                      std::string& errorText) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    int code = sd_bus_call_method(bus, logindService, logindPath, logindManager, "Inhibit", &error, &reply, "ssss", what,
                                  who, why, mode);
    int fd = -1;
    if (code >= 0) code = sd_bus_message_read(reply, "h", &fd);
    // The message owns the descriptor it carries: keep a copy of our own.
    if (code >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) code = -errno;
    if (code < 0) errorText = sd_bus_error_is_set(&error) && error.message ? error.message : std::strerror(-code);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return code < 0 ? code : fd;
}

bool logindReachable(const std::optional<std::string>& address) {
    int code = 0;
    SdBusPointer bus = openSdBus(address, code);
    if (!bus) return false;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &reply, "s", logindService);
    int owned = 0;
    if (r >= 0) sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
}

}  // namespace tamzil::platform
