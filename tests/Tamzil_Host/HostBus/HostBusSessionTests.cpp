// The bus session end to end over a TLS nats-server: bring-up, the gates in front of
// the families, the supervisor following sign-in, recovery after a server restart.
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tamzil/v1/system/system.pb.h"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::host::testing {
namespace {

namespace sys = tamzil::v1::system;

asio::awaitable<bus::BusRpcReply> pingEntry(std::string payload, bus::BusRequestContext, std::string) {
    const auto request = proto::decode<sys::PingRequest>(payload);
    sys::PingResponse response;
    response.set_nonce(request.nonce());
    bus::BusRpcReply reply;
    reply.payload = response.SerializeAsString();
    co_return reply;
}

asio::awaitable<bus::BusRpcReply> infoEntry(std::string, bus::BusRequestContext, std::string) {
    sys::InfoResponse response;
    response.set_hostname("Build Box");
    bus::BusRpcReply reply;
    reply.payload = response.SerializeAsString();
    co_return reply;
}

asio::awaitable<bus::BusRpcReply> failWith(BrokerError error) {
    throw error;
    co_return bus::BusRpcReply{};
}

// The file keychain, with its awaited reads held where they wait on the store until the test
// lets them go; on the executor of the reads only.
class HeldReadKeychain final : public platform::Keychain {
public:
    explicit HeldReadKeychain(std::filesystem::path file) : inner_(std::move(file), platform::HostKeychain::service) {}

    ReadResult read(std::string_view account) override { return inner_.read(account); }
    bool write(std::string_view account, std::string_view text) override { return inner_.write(account, text); }
    bool remove(std::string_view account) override { return inner_.remove(account); }
    asio::awaitable<ReadResult> readAwaiting(std::string account, std::chrono::milliseconds limit) override {
        asio::steady_timer released(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        held_.push_back(&released);
        boost::system::error_code woken;
        co_await released.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        auto reading = inner_.readAwaiting(std::move(account), limit);
        co_return co_await std::move(reading);
    }
    std::size_t readsHeld() const { return held_.size(); }
    void release() {
        for (auto* each : held_) each->cancel();
        held_.clear();
    }

private:
    platform::FileKeychain inner_;
    std::vector<asio::steady_timer*> held_;
};

class HostBusSessionTest : public HostBusTest {
protected:
    BusMethodTable systemTable;
    BusMethodTable fsTable;
    BusMethodTable simulatorTable;

    HostBus::Dependencies withFamilies() {
        systemTable["ping"] = pingEntry;
        systemTable["info"] = infoEntry;
        fsTable["slow"] = [](std::string, bus::BusRequestContext, std::string) { return failWith(BrokerError::timeout()); };
        fsTable["gone"] = [](std::string, bus::BusRequestContext, std::string) {
            return failWith(BrokerError::application("no such file", bus::BusErrorCode::notFound));
        };
        simulatorTable["list"] = infoEntry;
        auto d = dependencies();
        d.families.system = &systemTable;
        d.families.addTable("fs", HostFamilyGuard::paired, fsTable);
        d.families.addTable("simulator", HostFamilyGuard::pairedUser, simulatorTable);
        return d;
    }

    std::size_t countLines(const std::string& fragment) const {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.find(fragment) != std::string::npos; }));
    }
    std::size_t firstLine(const std::string& fragment) const {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].find(fragment) != std::string::npos) return i;
        return all.size();
    }

    static bus::BusOutgoingHeaders serviceHeaders() {
        return {{"X-From-Device", "svc-1"}, {"X-From-Client-Type", "service"}};
    }

    asio::awaitable<std::string> serviceLaneOutcome(std::string method) {
        const auto headers = serviceHeaders();
        std::string result = "ok";
        try {
            co_await phone->request(bus::BusSubjects::srpc("user-1", hostId, method), "", headers, answerLimit);
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }

    static std::string ping(const std::string& nonce) {
        sys::PingRequest request;
        request.set_nonce(nonce);
        return request.SerializeAsString();
    }
};

TEST_F(HostBusSessionTest, BringsTheSessionUpAndServesEachFamilyBehindItsGate) {
    run([&]() -> asio::awaitable<void> {
        signedIn.set("user-1");
        makeHostBus(withFamilies());
        hostBus->startSupervisor();
        const std::string up = co_await waitForLine("bus up — rpc server registered");
        EXPECT_NE(up.find(R"("rpcSubject":"rpc.user-1.mac-1.>")"), std::string::npos) << up;
        EXPECT_NE(up.find(R"("families":"fs,git,terminal,environment,exec,system,simulator,agent,project,host_update")"),
                  std::string::npos);
        EXPECT_NE(up.find(R"("build":"v1(1) linked unknown")"), std::string::npos);
        EXPECT_EQ(sleepAssertion.holds().size(), 1u);
        co_await waitUntilHostConnected();
        EXPECT_EQ(status.state(), bus::BusConnectionState::connected());

        co_await connectPhone();
        // The sleep hold and the connection's start come before the session says it is up.
        EXPECT_LT(firstLine("idle-sleep assertion held"), firstLine("bus up — rpc server registered"));
        EXPECT_LT(firstLine("bus connect attempt"), firstLine("bus up — rpc server registered"));

        // ping is open to any caller; a method the table lacks answers UNSUPPORTED without a gate.
        const bus::BusMessage pong = co_await phoneClient(false).call(hostId, "system.ping", ping("n-7"), std::nullopt, answerLimit);
        EXPECT_EQ(proto::decode<sys::PingResponse>(pong.payload).nonce(), "n-7");
        EXPECT_EQ(co_await outcome(phoneClient(false), "system.nope", ""), "UNSUPPORTED: unknown system method: nope");

        // info reveals the host: only a signed call of a paired phone gets it.
        const std::string unsignedInfo = co_await outcome(phoneClient(false), "system.info", "");
        EXPECT_TRUE(unsignedInfo.starts_with("PERMISSION: ")) << unsignedInfo;
        EXPECT_EQ(co_await outcome(phoneClient(true), "system.info", ""), "ok");

        // A signed call of a table family: missing methods, and broker errors on the wire.
        EXPECT_EQ(co_await outcome(phoneClient(true), "fs.nope", ""), "UNSUPPORTED: unknown fs method: nope");
        EXPECT_EQ(co_await outcome(phoneClient(true), "fs.slow", ""), "TIMEOUT: timed out");
        EXPECT_EQ(co_await outcome(phoneClient(true), "fs.gone", ""), "NOT_FOUND: no such file");
        const std::string unsignedFs = co_await outcome(phoneClient(false), "fs.nope", "");
        EXPECT_TRUE(unsignedFs.starts_with("PERMISSION: ")) << unsignedFs;

        // simulator on the service lane stops at the service-lane gate, before the caller-type check.
        const std::string serviceLane = co_await serviceLaneOutcome("simulator.list");
        EXPECT_TRUE(serviceLane.starts_with("PERMISSION: ")) << serviceLane;
        EXPECT_EQ(serviceLane.find("USER caller"), std::string::npos) << serviceLane;
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.list", ""), "ok");

        // The first call of each family in a session is announced once, even when refused.
        EXPECT_EQ(countLines("first fs RPC served over the bus"), 1u);
        EXPECT_EQ(countLines("RPC served over bus"), 10u);
    });
}

TEST_F(HostBusSessionTest, SupervisorFollowsUserChangesAndSignOut) {
    run([&]() -> asio::awaitable<void> {
        signedIn.set("user-1");
        makeHostBus(withFamilies());
        hostBus->startSupervisor();
        hostBus->startSupervisor();  // a second start changes nothing
        co_await waitForLine("bus up — rpc server registered", "rpc.user-1.mac-1");

        std::size_t from = lineCount();
        signedIn.set("user-2");
        co_await waitForLine("bus down", R"("reason":"user changed")", from);
        co_await waitForLine("bus up — rpc server registered", "rpc.user-2.mac-1", from);
        EXPECT_EQ(hostBus->activeUserId(), "user-2");
        EXPECT_EQ(sleepAssertion.holds().size(), 1u);

        from = lineCount();
        signedIn.set(std::nullopt);
        co_await waitForLine("presence goodbye sent", R"("reason":"signed out")", from);
        co_await waitForLine("bus down", R"("reason":"signed out")", from);
        EXPECT_EQ(hostBus->activeUserId(), std::nullopt);
        EXPECT_EQ(status.state(), bus::BusConnectionState::idle());
        EXPECT_TRUE(sleepAssertion.holds().empty());

        // Shutting down while signed out logs nothing more; signing in again brings it up again.
        from = lineCount();
        co_await hostBus->shutdown();
        EXPECT_EQ(lineCount(), from);
        signedIn.set("user-1");
        hostBus->startSupervisor();
        co_await waitForLine("bus up — rpc server registered", "rpc.user-1.mac-1", from);
    });
}

// The start restores its sign-in while the supervisor's first pass finds no one signed in: the
// session comes up as soon as the keychain's read has ended, at the pass the sign-in asks (wired
// as the host wires it), not at a later one: the interval here outlasts the case's deadline.
TEST_F(HostBusSessionTest, TheStartConnectsAsSoonAsItsSignInIsReadNotAtALaterPass) {
    run([&]() -> asio::awaitable<void> {
        tamzil::testing::ManualClock clock;
        tamzil::testing::TestTokenIssuer issuer;
        const auto keychain = std::make_shared<HeldReadKeychain>(folder.path() / "keychain" / "secrets.json");
        const double now = static_cast<double>(clock.seconds());
        keychain->write(platform::HostKeychain::deviceTokenAccount, issuer.token("user-1", hostId, now + 30 * 86'400, now - 60));
        identity::AuthService::SignInEvents events;
        events.changed = [this] {
            if (hostBus) hostBus->superviseSoon();
        };
        const auto auth = identity::AuthService::create({io.get_executor(), "https://127.0.0.1:9", {}, keychain,
                                                         identity::DeviceToken(issuer.pem(), identityLog.log(), clock.function()),
                                                         hostId, folder.path() / "credentials.json", identityLog.log(),
                                                         clock.function(), events});
        auth->saveStoredCredentials({"Ada", "user-1", "deviceToken"});
        auto d = withFamilies();
        d.timing.supervisorInterval = std::chrono::hours(1);
        int passes = 0;
        d.signedInUser = [&passes, auth]() -> std::optional<std::string> {
            ++passes;
            const auto credentials = auth->credentials();
            if (!credentials) return std::nullopt;
            return credentials->uid;
        };
        makeHostBus(std::move(d));
        asio::co_spawn(io, auth->bootstrap(), asio::detached);
        asio::steady_timer poll(io);
        const auto until = std::chrono::steady_clock::now() + 30s;
        const auto pollUntil = [&](const std::function<bool()>& condition) -> asio::awaitable<bool> {
            while (!condition() && std::chrono::steady_clock::now() < until) {
                poll.expires_after(5ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
            co_return condition();
        };
        const std::function<bool()> restoreReads = [&] { return keychain->readsHeld() == 1; };
        const std::function<bool()> firstPass = [&] { return passes == 1; };
        const bool readHeld = co_await pollUntil(restoreReads);
        EXPECT_TRUE(readHeld) << "the restore never read the keychain";
        hostBus->startSupervisor();
        const bool firstPassRan = co_await pollUntil(firstPass);
        EXPECT_TRUE(firstPassRan) << "the supervisor's first pass never ran";
        EXPECT_EQ(hostBus->activeUserId(), std::nullopt);
        keychain->release();
        co_await waitForLine("bus up — rpc server registered", "rpc.user-1.mac-1");
        EXPECT_EQ(passes, 2) << "the session came up at a pass no sign-in asked";
    });
}

TEST_F(HostBusSessionTest, SessionComesBackAfterTheServerRestarts) {
    run([&]() -> asio::awaitable<void> {
        signedIn.set("user-1");
        makeHostBus(withFamilies());
        hostBus->startSupervisor();
        co_await waitUntilHostConnected();
        co_await connectPhone();
        const std::string presenceSubject = bus::BusSubjects::presence("user-1", hostId);
        {
            auto presence = co_await phone->subscribeTransient(presenceSubject);
            co_await phone->flush();
            hostBus->setPushToken("token-1");
            // The record sent at the connect may still be on its way and come first; the token follows.
            for (;;) {
                const auto record = co_await bus::testing::nextWithin(presence);
                if (record && record->payload.find(R"("token":"token-1")") != std::string::npos) break;
            }
        }

        const std::size_t from = lineCount();
        server.stop();
        co_await waitForLine("bus state", R"("state":"disconnected")", from);
        server.start();
        co_await waitForLine("bus state", R"("state":"connected")", from);
        if (!co_await phone->waitUntilConnected(BusSeconds(30))) throw std::runtime_error("phone did not come back");

        // Presence goes on over the new connection, and the families answer again.
        auto presence = co_await phone->subscribeTransient(presenceSubject);
        co_await phone->flush();
        hostBus->setPushToken("token-2");
        // The record sent at the reconnect may come first; the new token follows.
        for (;;) {
            const auto record = co_await bus::testing::nextWithin(presence);
            if (record && record->payload.find(R"("token":"token-2")") != std::string::npos) break;
        }
        EXPECT_EQ(co_await outcome(phoneClient(false), "system.ping", ping("again")), "ok");
    });
}

TEST_F(HostBusSessionTest, AStopWhileBringUpWaitsCancelsWhatBringUpStarted) {
    run([&]() -> asio::awaitable<void> {
        signedIn.set("user-1");
        auto d = withFamilies();
        // A stop queued while bring-up makes its session runs at bring-up's first wait.
        prepareConnection = [this, prepare = prepareConnection](BusConnection& connection) {
            prepare(connection);
            signedIn.set(std::nullopt);
            asio::post(io, [this] { asio::co_spawn(io, hostBus->stop("signed out"), asio::detached); });
        };
        makeHostBus(std::move(d));
        hostBus->startSupervisor();
        co_await waitForLine("bus down", R"("reason":"signed out")");
        // Bring-up ends with its own line (or, were it to go on, with the session's).
        const auto until = std::chrono::steady_clock::now() + 30s;
        const auto ended = [&] {
            return countLines("bus bring-up cancelled by a stop") + countLines("bus up — rpc server registered") > 0;
        };
        while (!ended() && std::chrono::steady_clock::now() < until) {
            asio::steady_timer pause(io, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(countLines("bus bring-up cancelled by a stop"), 1u);
        EXPECT_EQ(countLines("bus up — rpc server registered"), 0u);
        EXPECT_EQ(hostBus->connection(), nullptr);
        EXPECT_TRUE(sleepAssertion.holds().empty());
    });
}

TEST(HostBusPathSignatureTest, NamesTheSortedInterfaceTypesOfAUsablePath) {
    EXPECT_EQ(HostBus::pathSignature({true, {"wiredEthernet", "wifi"}}), "up:wifi,wiredEthernet");
    EXPECT_EQ(HostBus::pathSignature({true, {}}), "up:");
    EXPECT_EQ(HostBus::pathSignature({false, {"wifi"}}), "down");
}

}  // namespace
}  // namespace tamzil::host::testing
