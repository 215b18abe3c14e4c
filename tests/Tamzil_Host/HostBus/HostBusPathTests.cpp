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

    std::size_t count(const std::string& fragment, std::size_t from) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
                                                      [&](const auto& l) { return l.find(fragment) != std::string::npos; }));
    }
};

TEST_F(HostBusPathTest, OnlyAChangeToAUsablePathKicksAndTheLastChangeWins) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUpWithMonitor();
        EXPECT_EQ(monitorsStarted, 1);
        std::size_t from = lineCount();
        reportUp("wifi");
        reportUp("wifi");
        reportDown();
        reportUp("wiredEthernet,wifi");
        co_await waitForLine("bus kick", R"("reason":"network-recovered")", from);
        EXPECT_EQ(count("scheduling bus kick", from), 1u);

        // Three usable changes within the delay: one kick, for the last.
        from = lineCount();
        reportUp("wiredEthernet");
        reportUp("wifi,cellular");
        const std::string scheduled = co_await waitForLine("scheduling bus kick", R"("interfaces":"cellular,wifi")", from);
        EXPECT_NE(scheduled.find(R"("reason":"network-path-changed")"), std::string::npos);
        co_await waitForLine("bus kick", R"("reason":"network-path-changed")", from);
        co_await bus::testing::sleepFor(400ms);  // a second kick would have come by now
        EXPECT_EQ(count("bus kick —", from), 1u);

        co_await hostBus->shutdown();
        EXPECT_EQ(monitorsCancelled, 1);
    });
}

}  // namespace
}  // namespace tamzil::host::testing
