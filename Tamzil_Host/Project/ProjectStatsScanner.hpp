// ProjectStatsScanner: files, lines and bytes of a workspace by extension, with a short per-root cache.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "tamzil/v1/project/project.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {
class DiskWorkRunner;
}

namespace tamzil::project {

// What one statistics scan examines at most before it answers as partial.
struct StatsScanLimits {
    std::int64_t files = 50'000;
    std::int64_t bytes = 536'870'912;
    std::chrono::milliseconds time{10'000};
};

class ProjectStatsScanner {
public:
    using Clock = std::chrono::steady_clock;
    using Limits = StatsScanLimits;
    struct Totals {
        std::int64_t files = 0;
        std::int64_t lines = 0;
        std::int64_t bytes = 0;
    };

    static constexpr std::chrono::seconds cacheLifetime{60};
    static constexpr std::size_t cacheCapacity = 64;

    // diskWork: where the workspace check (a stat) runs within its bound; one of its own when none is given.
    explicit ProjectStatsScanner(boost::asio::any_io_executor blockingPool, std::function<Clock::time_point()> now = &Clock::now,
                                 Limits limits = Limits(), std::shared_ptr<host::DiskWorkRunner> diskWork = nullptr);

    // Throws only the workspace check's errors. The scan runs on the blocking pool.
    // A scan that finds a pool thread only after startBy is refused (runBlockingWork).
    boost::asio::awaitable<v1::project::StatsResponse> stats(
        v1::project::StatsRequest request, std::optional<platform::TimerClock::time_point> startBy = std::nullopt);

    std::optional<v1::project::StatsResponse> cachedResponse(const std::string& root);
    // One pass over the root, .gitignore files honoured; never fails.
    static v1::project::StatsResponse scan(const std::string& root, const Limits& limits = Limits());
    static bool isBinaryExtension(std::string_view lowercasedExtension);
    // Most lines first, ties by extension.
    static std::vector<v1::project::ExtensionStats> extensionStats(const std::map<std::string, Totals>& totals);

private:
    struct Cached {
        v1::project::StatsResponse response;
        Clock::time_point expiresAt;
    };

    void store(const std::string& root, const v1::project::StatsResponse& response);

    boost::asio::any_io_executor pool_;
    std::function<Clock::time_point()> now_;
    Limits limits_;
    std::shared_ptr<host::DiskWorkRunner> diskWork_;
    std::mutex lock_;
    std::map<std::string, Cached, std::less<>> cache_;
};

}  // namespace tamzil::project
