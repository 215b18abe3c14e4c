// The network path monitor's reports: which changes kick the connection, and when.
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"

#include <sstream>

namespace tamzil::host::testing {
namespace {

class HostBusPathTest : public HostBusTest {
protected:
    std::function<void(HostNetworkPath)> report;
    int monitorsStarted = 0;
    int monitorsCancelled = 0;

    asio::awaitable<void> bringUpWithMonitor() {
        auto d = dependencies();
        d.timing.pathKickDelay = 200ms;
        d.pathMonitor = [this](std::function<void(HostNetworkPath)> handler) {
            ++monitorsStarted;
            report = std::move(handler);
            return std::function<void()>([this] { ++monitorsCancelled; });
        };
        signedIn.set("user-1");
        makeHostBus(std::move(d));
        hostBus->startSupervisor();
        hostBus->startSupervisor();
        co_await waitUntilHostConnected();
    }

    // Interface types as comma-separated text, so coroutine bodies hold no braced tables.
    void reportUp(const std::string& types) {
        HostNetworkPath path;
        path.satisfied = true;
        std::stringstream stream(types);
        for (std::string type; std::getline(stream, type, ',');) path.interfaceTypes.push_back(type);
        report(path);
    }
    void reportDown() { report(HostNetworkPath()); }

    std::size_t count(const std::string& fragment, std::size_t from, const std::string& second = "") const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), [&](const auto& l) {
            return l.find(fragment) != std::string::npos && l.find(second) != std::string::npos;
        }));
    }
};

TEST_F(HostBusPathTest, OnlyAChangeToAUsablePathKicksAndTheLastChangeWins) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUpWithMonitor();
        EXPECT_EQ(monitorsStarted, 1);
        // The kick's delay passes only as the test steps the held clock: changes never straddle it.
        platform::TimerClock::Hold hold;
        constexpr const char* kickDelay = "bus path kick";
        std::size_t from = lineCount();
        reportUp("wifi");
        reportUp("wifi");
        reportDown();
        reportUp("wiredEthernet,wifi");
        co_await bus::testing::expireWait(hold, kickDelay, 1);
        co_await waitForLine("bus kick —", R"("reason":"network-recovered")", from);
        EXPECT_EQ(count("scheduling bus kick", from), 1u);
        // The kick forced a reconnect; the next part starts on the new connection.
        co_await waitForLine("bus state", R"("state":"connected")", from);

        // Two usable changes within the delay: one kick, for the last.
        from = lineCount();
        reportUp("wiredEthernet");
        reportUp("wifi,cellular");
        const std::string scheduled = co_await waitForLine("scheduling bus kick", R"("interfaces":"cellular,wifi")", from);
        EXPECT_NE(scheduled.find(R"("reason":"network-path-changed")"), std::string::npos);
        EXPECT_EQ(count("scheduling bus kick", from), 2u);
        // The step passes both delays' ends: the first change's kick would come now too, and first.
        co_await bus::testing::expireWait(hold, kickDelay, 3);
        co_await waitForLine("bus kick —", R"("reason":"network-path-changed")", from);
        co_await waitForLine("bus state", R"("state":"connected")", from);
        // A later kick goes through the same queues after anything the step set off.
        const std::size_t later = lineCount();
        reportDown();
        reportUp("wifi");
        co_await bus::testing::expireWait(hold, kickDelay, 4);
        co_await waitForLine("bus kick —", R"("reason":"network-recovered")", later);
        EXPECT_EQ(count("bus kick —", from, R"("reason":"network-path-changed")"), 1u);

        co_await hostBus->shutdown();
        EXPECT_EQ(monitorsCancelled, 1);
    });
}

}  // namespace
}  // namespace tamzil::host::testing
