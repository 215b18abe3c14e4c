#pragma once

#include <memory>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>

namespace tamzil::platform {

struct SdBusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using SdBusPointer = std::unique_ptr<sd_bus, SdBusCloser>;

// Opens a connection to the system bus, or to the bus at address when one is
// given (tests run a private dbus-daemon). Null with errorCode set on failure.
SdBusPointer openSdBus(const std::optional<std::string>& address, int& errorCode);

// Whether logind owns its name on that bus.
bool logindReachable(const std::optional<std::string>& address);

inline constexpr const char* logindService = "org.freedesktop.login1";
inline constexpr const char* logindPath = "/org/freedesktop/login1";
inline constexpr const char* logindManager = "org.freedesktop.login1.Manager";

}  // namespace tamzil::platform
