// What the host tells paired phones about itself in its presence record, and its build description.
#pragma once

#include "Platform/Idle/UserIdleTime.hpp"
#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"
#include "TamzilBus/BusPresenceRecord.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::hostbus {

// The two flags whose change makes the activity sampler republish.
struct ActivityKey {
    bool away = false;
    bool displayAsleep = false;
    friend bool operator==(const ActivityKey&, const ActivityKey&) = default;
};

// The facts the bus session gathers at bring-up and samples while it is up.
// Missing facts never fail: each becomes none, empty text or its fallback.
class HostPresenceFacts {
public:
    static constexpr std::int64_t awayAfterIdleSeconds = 300;
    static constexpr const char* productNameFile = "/sys/class/dmi/id/product_name";

    HostPresenceFacts() = delete;

    // configHostName stands in when the computer has no user-visible name.
    static bus::BusPresenceRegistration registrationRecord(const std::string& configHostName, const host::ApplicationInfo& info);
    // From the system family's battery reading; nullopt without one.
    static std::optional<bus::BusPresenceBattery> batterySnapshot();
    static bus::BusPresenceActivity activitySample(const platform::UserIdleTime& source = platform::UserIdleTime::system());
    static ActivityKey activityKey(const bus::BusPresenceActivity& sample);

    // "v<version>(<build>) linked <modification time of the executable>", with
    // "?" for a missing version or build and "unknown" for an unreadable time.
    static std::string buildDescription(const host::ApplicationInfo& info,
                                        const std::filesystem::path& executable = "/proc/self/exe");

    // "major.minor.patch" from a kernel release such as "6.1.0-13-amd64"; missing parts are 0.
    static std::string osVersionFrom(std::string_view release);
    // The hardware model in a file such as productNameFile: up to a NUL, trimmed,
    // ill-formed UTF-8 replaced; empty when unreadable.
    static std::string modelFrom(const std::filesystem::path& file);
};

}  // namespace tamzil::hostbus
