#include "Platform/SystemFacts/HostStatistics.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>

namespace tamzil::platform {

std::optional<HostStatistics::CpuCounters> HostStatistics::cpuCounters() const {
    std::ifstream in(procRoot_ / "stat");
    std::string label;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0;
    if (!(in >> label >> user >> nice >> system >> idle) || label != "cpu") return std::nullopt;
    return CpuCounters{static_cast<std::uint32_t>(user), static_cast<std::uint32_t>(system),
                       static_cast<std::uint32_t>(idle), static_cast<std::uint32_t>(nice)};
}

std::optional<HostStatistics::Memory> HostStatistics::memory() const {
    std::ifstream in(procRoot_ / "meminfo");
    std::optional<std::uint64_t> total, available;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kibibytes = 0;
        if (!(fields >> key >> kibibytes)) continue;
        if (key == "MemTotal:") total = kibibytes * 1024;
        else if (key == "MemAvailable:") available = kibibytes * 1024;
    }
    if (!total || !available) return std::nullopt;
    return Memory{*total, *available};
}

std::optional<double> HostStatistics::uptimeSeconds() const {
    std::ifstream in(procRoot_ / "uptime");
    double seconds = 0;
    if (!(in >> seconds)) return std::nullopt;
    return seconds;
}

std::optional<double> HostStatistics::loadAverageOne() {
    double averages[3] = {};
    if (::getloadavg(averages, 3) < 1) return std::nullopt;
    return averages[0];
}

std::optional<HostStatistics::VolumeCapacity> HostStatistics::volumeCapacity(const std::filesystem::path& path) {
    struct statvfs figures {};
    if (::statvfs(path.c_str(), &figures) != 0) return std::nullopt;
    const auto unit = static_cast<std::int64_t>(figures.f_frsize);
    return VolumeCapacity{static_cast<std::int64_t>(figures.f_blocks) * unit, static_cast<std::int64_t>(figures.f_bavail) * unit};
}

}  // namespace tamzil::platform
