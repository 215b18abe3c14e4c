#include "Platform/Power/ThermalState.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

namespace tamzil::platform {

namespace {

std::optional<long long> readNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    long long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

std::string readWord(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
}

ThermalState zoneState(const std::filesystem::path& zone) {
    const auto temperature = readNumber(zone / "temp");
    if (!temperature) return ThermalState::nominal;
    ThermalState state = ThermalState::nominal;
    for (int trip = 0;; ++trip) {
        const std::string prefix = "trip_point_" + std::to_string(trip);
        const auto tripTemperature = readNumber(zone / (prefix + "_temp"));
        if (!tripTemperature) break;
        if (*temperature < *tripTemperature || *tripTemperature <= 0) continue;
        const std::string type = readWord(zone / (prefix + "_type"));
        ThermalState reached = ThermalState::nominal;
        if (type == "critical") reached = ThermalState::critical;
        else if (type == "hot") reached = ThermalState::serious;
        else if (type == "passive") reached = ThermalState::fair;
        state = std::max(state, reached);
    }
    return state;
}

}  // namespace

ThermalState SysfsThermalState::current() const {
    ThermalState hottest = ThermalState::nominal;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
        if (entry.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
        hottest = std::max(hottest, zoneState(entry.path()));
    }
    return hottest;
}

}  // namespace tamzil::platform
