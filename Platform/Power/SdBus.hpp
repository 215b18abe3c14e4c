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

// Asks logind for an inhibitor lock (Inhibit). Gives the descriptor that holds
// the lock, a copy of our own with close-on-exec, or a negative errno with
// logind's error text, or the errno's, in errorText.
int takeInhibitorLock(sd_bus* bus, const char* what, const char* who, const char* why, const char* mode,
                      std::string& errorText);

// Whether logind owns its name on that bus.
bool logindReachable(const std::optional<std::string>& address);

inline constexpr const char* logindService = "org.freedesktop.login1";
inline constexpr const char* logindPath = "/org/freedesktop/login1";
inline constexpr const char* logindManager = "org.freedesktop.login1.Manager";

}  // namespace tamzil::platform
