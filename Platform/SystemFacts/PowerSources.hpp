#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::platform {

// One power source as the host describes it, whatever the system calls it.
struct PowerSourceDescription {
    std::string type;  // "InternalBattery" for a battery inside the machine
    std::optional<long long> currentCapacity;
    std::optional<long long> maxCapacity;
    std::optional<bool> isCharging;
    std::optional<std::string> powerSourceState;  // "AC Power" or "Battery Power"
};

// The batteries and mains supplies of /sys/class/power_supply. A battery of
// the system itself (not a device's, such as a mouse) is the internal battery;
// the machine runs on "AC Power" when any mains supply is online.
class PowerSources {
public:
    explicit PowerSources(std::filesystem::path root = "/sys/class/power_supply") : root_(std::move(root)) {}

    // nullopt when the list cannot be read at all.
    std::optional<std::vector<PowerSourceDescription>> snapshot() const;

private:
    std::filesystem::path root_;
};

}  // namespace tamzil::platform
