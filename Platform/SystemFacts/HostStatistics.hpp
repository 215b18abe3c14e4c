#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamzil::platform {

// Whole-machine figures from /proc, statvfs and getloadavg.
class HostStatistics {
public:
    // Tick counts of all processors together, as 32-bit counters that wrap.
    struct CpuCounters {
        std::uint32_t user = 0;
        std::uint32_t system = 0;
        std::uint32_t idle = 0;
        std::uint32_t nice = 0;
        friend bool operator==(const CpuCounters&, const CpuCounters&) = default;
    };
    struct Memory {
        std::uint64_t total = 0;
        std::uint64_t available = 0;  // what programs could have without swapping
    };
    struct VolumeCapacity {
        std::int64_t total = 0;
        std::int64_t available = 0;
    };

    explicit HostStatistics(std::filesystem::path procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

    std::optional<CpuCounters> cpuCounters() const;
    std::optional<Memory> memory() const;
    // Seconds since boot; nullopt when unreadable.
    std::optional<double> uptimeSeconds() const;
    static std::optional<double> loadAverageOne();
    // The volume holding path; nullopt when it cannot be examined.
    static std::optional<VolumeCapacity> volumeCapacity(const std::filesystem::path& path);

private:
    std::filesystem::path procRoot_;
};

}  // namespace tamzil::platform
