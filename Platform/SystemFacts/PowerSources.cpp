#include "Platform/SystemFacts/PowerSources.hpp"

#include <algorithm>
#include <fstream>

namespace tamzil::platform {

namespace {

std::optional<std::string> readLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
}

std::optional<long long> readSupplyNumber(const std::filesystem::path& file) {
    const auto line = readLine(file);
    if (!line) return std::nullopt;
    try {
        return std::stoll(*line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pair (now, full) from charge or energy counters, else the percentage.
void readCapacity(const std::filesystem::path& supply, PowerSourceDescription& description) {
    for (const char* counter : {"charge", "energy"}) {
        const auto now = readSupplyNumber(supply / (std::string(counter) + "_now"));
        const auto full = readSupplyNumber(supply / (std::string(counter) + "_full"));
        if (now && full) {
            description.currentCapacity = now;
            description.maxCapacity = full;
            return;
        }
    }
    if (const auto percent = readSupplyNumber(supply / "capacity")) {
        description.currentCapacity = percent;
        description.maxCapacity = 100;
    }
}

}  // namespace

std::optional<std::vector<PowerSourceDescription>> PowerSources::snapshot() const {
    std::error_code error;
    std::filesystem::directory_iterator entries(root_, error);
    if (error) return std::nullopt;
    std::vector<std::filesystem::path> supplies;
    for (const auto& entry : entries) supplies.push_back(entry.path());
    std::sort(supplies.begin(), supplies.end());

    bool onMains = false;
    for (const auto& supply : supplies)
        if (readLine(supply / "type") == "Mains" && readSupplyNumber(supply / "online") == 1) onMains = true;

    std::vector<PowerSourceDescription> sources;
    for (const auto& supply : supplies) {
        const auto type = readLine(supply / "type");
        PowerSourceDescription description;
        if (type == "Battery" && readLine(supply / "scope").value_or("System") != "Device") {
            description.type = "InternalBattery";
            readCapacity(supply, description);
            if (const auto status = readLine(supply / "status")) description.isCharging = *status == "Charging";
            description.powerSourceState = onMains ? "AC Power" : "Battery Power";
        } else {
            description.type = type.value_or("");
        }
        sources.push_back(std::move(description));
    }
    return sources;
}

}  // namespace tamzil::platform
