// The simulator family over a real nats-server and fake Apple tools: listing, boot, connect, ice, disconnect.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Simulator/SimulatorService.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorFakeTools.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tamzil::host::testing {
namespace {

namespace simv1 = v1::simulator;

// A connection that records what the family asks of it; a held one's start waits for its release.
class SimulatorRecordedConnection : public SimulatorWebRTCConnection {
public:
    SimulatorRecordedConnection(std::string id, bool held) : id_(std::move(id)), held_(held) {}
    asio::awaitable<simv1::ConnectResponse> start() override {
        if (held_) {
            hold_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            boost::system::error_code released;
            co_await hold_->async_wait(asio::redirect_error(asio::use_awaitable, released));
        }
        simv1::ConnectResponse response;
        response.set_connection_id(id_);
        response.set_answer_sdp("v=0 answer");
        co_return response;
    }
    asio::awaitable<void> addRemoteCandidate(simv1::IceEvent event) override {
        candidates.push_back(event.candidate());
        co_return;
    }
    void close() override { ++closes; }

    bool startHeld() const { return hold_.has_value(); }
    void releaseStart() {
        held_ = false;
        if (hold_) hold_->cancel();
    }

    std::vector<std::string> candidates;
    int closes = 0;

private:
    std::string id_;
    bool held_;
    std::optional<asio::steady_timer> hold_;
};

class SimulatorFamilyTest : public HostBusTest {
protected:
    tamzil::testing::SimulatorFakeTools tools;
    std::mutex outputMutex;
    std::vector<std::string> output;
    std::vector<std::shared_ptr<SimulatorRecordedConnection>> made;
    std::vector<SimulatorPushRoute> routes;
    std::shared_ptr<SimulatorService> service;
    // The connections made from here on wait in their start until released.
    bool holdStarts = false;

    void makeService(bool withConnections, std::optional<asio::any_io_executor> executor = std::nullopt) {
        SimulatorService::Dependencies d;
        d.executor = executor.value_or(io.get_executor());
        // A case that holds the status bar decides itself when it ends, never the override's limit.
        d.statusBarLimit = std::chrono::hours(1);
        d.output = [this](const std::string& line) {
            std::lock_guard lock(outputMutex);
            output.push_back(line);
        };
        if (withConnections)
            d.connections = [this](const simv1::ConnectRequest&, const std::string& id, SimulatorPushRoute route) {
                routes.push_back(route);
                made.push_back(std::make_shared<SimulatorRecordedConnection>(id, holdStarts));
                return made.back();
            };
        service = SimulatorService::make(std::move(d));
    }

    std::vector<std::string> printed() {
        std::lock_guard lock(outputMutex);
        return output;
    }

    // Brings the session up with the simulator family and connects the phone.
    asio::awaitable<void> bringUp() {
        signedIn.set("user-1");
        auto d = dependencies();
        d.families.addTable("simulator", HostFamilyGuard::pairedUser, service->methodTable());
        makeHostBus(std::move(d));
        hostBus->startSupervisor();
        co_await waitForLine("bus up — rpc server registered");
        co_await waitUntilHostConnected();
        co_await connectPhone();
    }

    asio::awaitable<std::string> call(std::string method, std::string payload) {
        const auto message = co_await phoneClient(true).call(hostId, "simulator." + method, std::move(payload),
                                                             std::nullopt, BusSeconds(30));
        co_return message.payload;
    }

    // The error a call fails with, as "<code>: <message>", or "ok": within the suite's generous
    // deadline, as a connect that sets the status bar takes seconds on a loaded machine.
    static asio::awaitable<std::string> outcome(bus::BusRpcClient client, std::string method, std::string payload) {
        std::string result = "ok";
        try {
            co_await client.call(hostId, std::move(method), std::move(payload), std::nullopt, BusSeconds(30));
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }

    // Waits on the loop until the condition holds; false after a generous deadline.
    asio::awaitable<bool> waitUntil(std::function<bool()> condition) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= until) co_return false;
            asio::steady_timer pause(io, 10ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return true;
    }
    // The outcome of a connect, once it comes.
    asio::awaitable<void> connectInto(std::string payload, std::shared_ptr<std::optional<std::string>> into) {
        *into = co_await outcome(phoneClient(true), "simulator.connect", std::move(payload));
    }

    static std::string connectRequest(const std::string& udid, const std::string& id, const std::string& offer) {
        simv1::ConnectRequest request;
        request.set_udid(udid);
        request.set_connection_id(id);
        request.set_offer_sdp(offer);
        return request.SerializeAsString();
    }
    static std::string ice(const std::string& id, const std::string& candidate) {
        simv1::IceEvent event;
        event.set_connection_id(id);
        event.set_candidate(candidate);
        return event.SerializeAsString();
    }
    static std::string disconnect(const std::string& id) {
        simv1::DisconnectRequest request;
        request.set_connection_id(id);
        return request.SerializeAsString();
    }
    std::size_t toolCalls(const std::string& prefix) const {
        const auto all = tools.calls();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
};

constexpr const char* simulatorBootedUdid = "11111111-AAAA-BBBB-CCCC-000000000001";

std::string simulatorTwoDeviceListing() {
    return R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-26-0":[)" +
           tamzil::testing::simctlDevice("iPhone 17", "22222222-AAAA-BBBB-CCCC-000000000002", "Shutdown") + "," +
           tamzil::testing::simctlDevice("iPhone 17 Pro", simulatorBootedUdid, "Booted") +
           R"(],"com.apple.CoreSimulator.SimRuntime.iOS-18-5":[)" +
           tamzil::testing::simctlDevice("iPad Air", "33333333-AAAA-BBBB-CCCC-000000000003", "Shutdown") + "]}}";
}

TEST_F(SimulatorFamilyTest, ListsWithScreenFactsAndBootsOverTheBus) {
    tools.setListing(simulatorTwoDeviceListing());
    tools.setEnumerate(simulatorBootedUdid, "Default width: 1179\nDefault height: 2556\nPreferred UI Scale: 3.0\n");
    tools.setBootRefusal(simulatorBootedUdid, "Unable to boot device in current state: Booted\n");
    tools.setBootRefusal("NOPE", "Invalid device: NOPE\n");
    makeService(false);
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const auto listed = proto::decode<simv1::ListResponse>(co_await call("list", ""));
        EXPECT_EQ(listed.sessions_size(), 3);
        std::vector<std::string> names;
        for (const auto& session : listed.sessions()) names.push_back(session.name());
        EXPECT_EQ(names, tamzil::testing::simulatorTexts("iPhone 17 Pro", "iPhone 17", "iPad Air"));
        EXPECT_EQ(listed.sessions(0).display_width_px(), 1179);
        EXPECT_EQ(listed.sessions(0).display_height_px(), 2556);
        EXPECT_EQ(listed.sessions(0).display_scale(), 3.0);
        EXPECT_EQ(listed.sessions(1).display_width_px(), 0);
        EXPECT_EQ(toolCalls("xcrun|simctl|io|"), 1u);
        EXPECT_EQ(toolCalls("xcrun|simctl|list|devices|available|--json"), 1u);

        simv1::BootRequest boot;
        boot.set_udid(std::string("  ") + simulatorBootedUdid + "\n");
        const auto booted = proto::decode<simv1::BootResponse>(co_await call("boot", boot.SerializeAsString()));
        EXPECT_EQ(booted.session().udid(), simulatorBootedUdid);
        EXPECT_EQ(toolCalls("open|-a|Simulator"), 1u);
        EXPECT_EQ(toolCalls(std::string("xcrun|simctl|bootstatus|") + simulatorBootedUdid), 1u);

        boot.set_udid("NOPE");
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.boot", boot.SerializeAsString()),
                  "NOT_FOUND: simulator not found after boot");
        EXPECT_EQ(toolCalls("open|"), 1u);
        boot.set_udid(" \n");
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.boot", boot.SerializeAsString()),
                  "INVALID_ARGUMENT: simulator udid is required");
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.nope", ""),
                  "UNSUPPORTED: unknown simulator method: nope");
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.mjpeg_nope", ""),
                  "UNSUPPORTED: unknown simulator method: mjpeg_nope");
    });
    const auto lines = printed();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Simulator] boot failed: exit=149 stderr=Invalid device: NOPE\n"),
              lines.end());
}

TEST_F(SimulatorFamilyTest, ListingRetriesEmptyOrBrokenRunsThreeTimes) {
    tamzil::testing::IoThread thread;
    makeService(false, thread.executor());
    tools.setListing(R"({"runtimes":{}})", 1);
    tools.setListing(R"({"devices":{"r":[{"name":"x","state":"Booted"}]}})", 2);
    tools.setListing(simulatorTwoDeviceListing(), 3);
    const auto started = std::chrono::steady_clock::now();
    const auto sessions = thread.run(service->list(false));
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_EQ(printed(), (std::vector<std::string>{"[Simulator] list attempt 1 failed: exit=0 stderr=",
                                                  "[Simulator] list attempt 2 failed: exit=0 stderr="}));
    // Booted only, with no booted device: three runs and nothing.
    output.clear();
    tools.setListing(R"({"devices":{"r":[)" + tamzil::testing::simctlDevice("x", "u", "Shutdown") + "]}}");
    for (const char* file : {"list.count", "list.1.json", "list.2.json", "list.3.json"})
        std::filesystem::remove(tools.folder() / file);
    EXPECT_TRUE(thread.run(service->list(true)).empty());
    EXPECT_EQ(toolCalls("xcrun|simctl|list|"), 6u);
    EXPECT_TRUE(printed().empty());
    service.reset();  // its strand lives on this test's loop
}

TEST_F(SimulatorFamilyTest, ConnectChecksInOrderAndTheRegistryServesIceAndDisconnect) {
    makeService(true);
    run([&]() -> asio::awaitable<void> {
        // Without X-From-Device nothing runs at all.
        bus::BusRequestContext noDevice;
        std::string refused;
        try {
            co_await service->methodTable().at("connect")(connectRequest(simulatorBootedUdid, "", "v=0"), noDevice,
                                                           "user-1");
        } catch (const BrokerError& error) {
            refused = error.message();
        }
        EXPECT_EQ(refused, "simulator.connect over the bus requires X-From-Device");
        EXPECT_TRUE(tools.calls().empty());
        co_await bringUp();
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.connect", connectRequest(" \n", "c", "v=0")),
                  "INVALID_ARGUMENT: simulator udid is required");
        EXPECT_TRUE(tools.calls().empty());
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.connect", connectRequest(simulatorBootedUdid, "c", " ")),
                  "INVALID_ARGUMENT: WebRTC offer_sdp is required");
        EXPECT_EQ(tools.calls(), tamzil::testing::simulatorTexts(
                                     std::string("xcrun|simctl|status_bar|") + simulatorBootedUdid +
                                     "|override|--time|9:41|--dataNetwork|wifi|--wifiMode|active|--wifiBars|3|"
                                     "--cellularMode|notSupported|--operatorName||--batteryState|charged|"
                                     "--batteryLevel|100"));
        EXPECT_TRUE(made.empty());

        // An empty id becomes a fresh upper-case UUID that ice and disconnect then find.
        const auto answered = proto::decode<simv1::ConnectResponse>(
            co_await call("connect", connectRequest(simulatorBootedUdid, "", "v=0 offer")));
        const std::string id = answered.connection_id();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
        EXPECT_EQ(answered.answer_sdp(), "v=0 answer");
        EXPECT_EQ(routes.size(), 1u);
        if (routes.size() != 1 || made.size() != 1) co_return;
        EXPECT_EQ(routes[0].userId, "user-1");
        EXPECT_EQ(routes[0].deviceId, phoneId);
        EXPECT_EQ(co_await call("ice", ice(id, "candidate:1")), "");
        EXPECT_EQ(made[0]->candidates, tamzil::testing::simulatorTexts("candidate:1"));
        EXPECT_TRUE(proto::decode<simv1::DisconnectResponse>(co_await call("disconnect", disconnect(id))).closed());
        EXPECT_EQ(made[0]->closes, 1);
        EXPECT_FALSE(proto::decode<simv1::DisconnectResponse>(co_await call("disconnect", disconnect(id))).closed());
        EXPECT_FALSE(proto::decode<simv1::DisconnectResponse>(co_await call("disconnect", disconnect(""))).closed());
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.ice", ice(id, "candidate:2")),
                  "NOT_FOUND: simulator connection not found");
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.ice", ice("", "candidate:2")),
                  "INVALID_ARGUMENT: connection_id is required");

        // The same id twice: the first connection is closed, the second registered.
        co_await call("connect", connectRequest(simulatorBootedUdid, "same", "v=0"));
        co_await call("connect", connectRequest(simulatorBootedUdid, "same", "v=0"));
        EXPECT_EQ(made.size(), 3u);
        if (made.size() != 3) co_return;
        EXPECT_EQ(made[1]->closes, 1);
        EXPECT_EQ(made[2]->closes, 0);
        EXPECT_EQ(service->connections().size(), 1u);
        service->closeAllConnections();
        EXPECT_EQ(made[2]->closes, 1);
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.ice", ice("same", "c")),
                  "NOT_FOUND: simulator connection not found");
    });
}

TEST_F(SimulatorFamilyTest, TheScreensOfADeviceNoLongerTrustedCloseAndTheOthersStay) {
    makeService(true);
    run([&]() -> asio::awaitable<void> {
        const auto connectAs = [&](std::string device, std::string id) -> asio::awaitable<void> {
            bus::BusRequestContext context;
            context.fromDevice = std::move(device);
            co_await service->methodTable().at("connect")(connectRequest(simulatorBootedUdid, id, "v=0"), context,
                                                           "user-1");
        };
        co_await connectAs("phone", "p1");
        co_await connectAs("tablet", "t1");
        co_await connectAs("phone", "p2");
        if (made.size() != 3) throw std::runtime_error("three connections expected");
        // A connection the phone ended itself is not closed twice.
        co_await service->disconnect("p2");
        co_await service->closeConnectionsOf({"user-1", "phone"});
        EXPECT_EQ(made[0]->closes, 1);
        EXPECT_EQ(made[1]->closes, 0);
        EXPECT_EQ(made[2]->closes, 1);
        EXPECT_FALSE(service->connections().find("p1"));
        EXPECT_TRUE(service->connections().find("t1"));
        service->closeAllConnections();
    });
}

// A disconnect, the quit's close of every connection, or the end of the phone's trust, that
// comes while a connect still sets the status bar or runs its SDP steps reaches it: the
// disconnect says it closed one, the connect ends with what it made closed, and nothing is kept.
TEST_F(SimulatorFamilyTest, ADisconnectOrTheQuitDuringAConnectEndsIt) {
    enum class End { disconnect, quit, revoke };
    struct Case {
        const char* id;
        bool inSdpSteps;
        End end;
    };
    const std::vector<Case> cases{{"bar-disconnect", false, End::disconnect}, {"bar-quit", false, End::quit},
                                  {"bar-revoke", false, End::revoke},         {"sdp-disconnect", true, End::disconnect},
                                  {"sdp-quit", true, End::quit},              {"sdp-revoke", true, End::revoke}};
    tools.holdStatusBar();
    holdStarts = true;
    makeService(true);
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        std::size_t bars = 0;
        for (const Case& c : cases) {
            const std::size_t madeBefore = made.size();
            // In the SDP cases the status bar run passes at once.
            if (c.inSdpSteps) tools.releaseStatusBar();
            const auto answered = std::make_shared<std::optional<std::string>>();
            asio::co_spawn(io, connectInto(connectRequest(simulatorBootedUdid, c.id, "v=0 offer"), answered),
                           asio::detached);
            ++bars;
            const bool reached = co_await waitUntil([&] {
                if (c.inSdpSteps) return made.size() == madeBefore + 1 && made.back()->startHeld();
                return toolCalls("xcrun|simctl|status_bar|") == bars;
            });
            EXPECT_TRUE(reached) << c.id;
            if (!reached) co_return;
            if (c.end == End::quit)
                service->closeAllConnections();
            else if (c.end == End::revoke)
                co_await service->closeConnectionsOf({"user-1", phoneId});
            else
                EXPECT_TRUE(proto::decode<simv1::DisconnectResponse>(co_await call("disconnect", disconnect(c.id))).closed())
                    << c.id;
            EXPECT_FALSE(*answered) << c.id << ": the connect ended before its step was released";
            if (c.inSdpSteps)
                made.back()->releaseStart();
            else
                tools.releaseStatusBar();
            EXPECT_TRUE(co_await waitUntil([&] { return answered->has_value(); })) << c.id;
            EXPECT_EQ(answered->value_or(""), std::string("CANCELLED: ") + SimulatorService::closedWhileStarting) << c.id;
            EXPECT_EQ(made.size(), madeBefore + (c.inSdpSteps ? 1 : 0)) << c.id;
            if (c.inSdpSteps) EXPECT_EQ(made.back()->closes, 1) << c.id;
            EXPECT_EQ(service->connections().size(), 0u) << c.id;
            EXPECT_EQ(service->connectsUnderWay(), 0u) << c.id;
            EXPECT_FALSE(proto::decode<simv1::DisconnectResponse>(co_await call("disconnect", disconnect(c.id))).closed())
                << c.id;
        }
    });
}

}  // namespace
}  // namespace tamzil::host::testing
