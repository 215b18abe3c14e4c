// The apple_sandbox method entry: names, the service-lane rule of the write methods, and the
// family served by the host bus over a real nats-server behind its gates.
#include "Tamzil_Host/Sandboxes/AppleContainersSandboxService.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "tests/Tamzil_Host/Sandboxes/SandboxServiceFixture.hpp"

namespace tamzil::host::testing {
namespace {

namespace sandbox = v1::apple_sandbox;

class SandboxMethods : public SandboxServiceFixture {};

TEST_F(SandboxMethods, NamesAndLanesDecideBeforeThePayload) {
    makeService();
    for (const std::string name : {"Install_status", "apple_sandbox.install_status", "", "list"})
        EXPECT_EQ(failure(name, ""), "UNSUPPORTED: unknown apple_sandbox method: " + name);
    const std::string garbage("\xff\xff\xff", 3);
    for (const std::string name : {"image_build", "create", "exec", "delete"}) {
        EXPECT_EQ(failure(name, garbage, false), "PERMISSION: apple_sandbox write RPCs require an authenticated SERVICE caller")
            << name;
        EXPECT_TRUE(failure(name, garbage, true).starts_with("other: ")) << name;
    }
    for (const bool serviceLane : {false, true}) {
        EXPECT_EQ(failure("install_status", "", serviceLane), "ok");
        EXPECT_EQ(failure("system_status", "", serviceLane), "ok");
        EXPECT_EQ(failure("image_status", "", serviceLane), "ok");
    }
    EXPECT_TRUE(home.callsOf("run").empty());
}

class SandboxFamilyOverBus : public HostBusTest {
protected:
    SandboxTestHome home;
    std::shared_ptr<AppleContainersSandboxService> service =
        AppleContainersSandboxService::make(io.get_executor(), home.settings(&logger), std::make_shared<NoInstallerPackage>());

    asio::awaitable<std::string> serviceLaneOutcome(std::string method, std::string payload) {
        const bus::BusOutgoingHeaders headers{{"X-From-Device", "svc-1"}, {"X-From-Client-Type", "service"}};
        std::string result = "ok";
        try {
            co_await phone->request(bus::BusSubjects::srpc("user-1", hostId, method), std::move(payload), headers, BusSeconds(10));
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }
};

TEST_F(SandboxFamilyOverBus, StatusOnTheUserLaneWritesOnTheServiceLane) {
    run([&]() -> asio::awaitable<void> {
        signedIn.set("user-1");
        auto d = dependencies();
        d.families.appleSandbox = [service = service](std::string m, std::string p, bool serviceLane) {
            return service->handle(std::move(m), std::move(p), serviceLane);
        };
        makeHostBus(std::move(d));
        hostBus->startSupervisor();
        co_await waitForLine("bus up — rpc server registered");
        co_await waitUntilHostConnected();
        co_await connectPhone();

        const bus::BusMessage installed =
            co_await phoneClient(true).call(hostId, "apple_sandbox.install_status", "", std::nullopt, BusSeconds(10));
        EXPECT_EQ(proto::decode<sandbox::InstallStatusResponse>(installed.payload).path(), (home.root() / "bin/container").string());
        const std::string unsignedStatus = co_await outcome(phoneClient(false), "apple_sandbox.system_status", "");
        EXPECT_TRUE(unsignedStatus.starts_with("PERMISSION: ")) << unsignedStatus;
        EXPECT_EQ(co_await outcome(phoneClient(true), "apple_sandbox.create", ""),
                  "PERMISSION: apple_sandbox write RPCs require an authenticated SERVICE caller");

        // The write methods reach the family on the service lane; the status methods do not.
        EXPECT_EQ(co_await serviceLaneOutcome("apple_sandbox.create", ""), "INVALID_ARGUMENT: sandbox_id is required");
        EXPECT_EQ(co_await serviceLaneOutcome("apple_sandbox.delete", ""), "INVALID_ARGUMENT: sandbox_id is required");
        EXPECT_EQ(co_await serviceLaneOutcome("apple_sandbox.install_status", ""),
                  "PERMISSION: method not served on the service lane");
    });
}

}  // namespace
}  // namespace tamzil::host::testing
