// The simulator family's bus fixtures: the host bus serving the family, its publishing on that bus.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

#include "Tamzil_Host/Simulator/SimulatorDeviceCalls.hpp"
#include "Tamzil_Host/Simulator/SimulatorService.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorFakeTools.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorLatePublishing.hpp"

namespace tamzil::host::testing {

// The device threads of a case's family, made before the host bus fixture: they outlive its
// loop, whose handlers may hold their strands.
struct SimulatorDeviceThreads {
    SimulatorDeviceCalls deviceCalls;
};

class SimulatorBusTest : protected SimulatorDeviceThreads, public HostBusTest {
protected:
    tamzil::testing::SimulatorFakeTools tools;
    SimulatorLatePublishing publishing;
    std::mutex mutex;
    std::vector<std::string> output;

    // One booted iPhone of 1179 × 2556 pixels in the fake tools' listing.
    void listBootedIPhone(const std::string& udid) {
        tools.setListing(R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-26-0":[)" +
                         tamzil::testing::simctlDevice("iPhone 17 Pro", udid, "Booted") + "]}}");
        tools.setEnumerate(udid, "Default width: 1179\nDefault height: 2556\n");
    }
    // First in the teardown of a case whose family calls a device on `deviceCalls`: the calls
    // under way return (each within the display's limit) and nothing queued runs, so no device
    // work calls back into the case's parts as they go.
    void endDeviceWork() {
        deviceCalls.end();
        deviceCalls.dropUnrun();
    }
    // The family's printed lines go to `output`.
    SimulatorOutput recordedOutput() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            output.push_back(line);
        };
    }

    // Waits until the condition holds; false after the deadline.
    asio::awaitable<bool> waitUntil(std::function<bool()> condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= until) co_return false;
            asio::steady_timer pause(io, std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return true;
    }

    // Signs user-1 in, brings the session up serving the family, publishing on it, and connects the phone.
    // With a system table, the session serves that family too.
    asio::awaitable<void> bringUpFamily(const SimulatorService& service, const BusMethodTable* system = nullptr) {
        signedIn.set("user-1");
        auto d = dependencies();
        if (system) d.families.system = system;
        d.families.addTable("simulator", HostFamilyGuard::pairedUser, service.methodTable());
        makeHostBus(std::move(d));
        publishing.bus = hostBus;
        hostBus->startSupervisor();
        co_await waitForLine("bus up — rpc server registered");
        co_await waitUntilHostConnected();
        co_await connectPhone();
    }
};

}  // namespace tamzil::host::testing
