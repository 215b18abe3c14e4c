// The pairing family served over a real nats-server: a phone asks to pair,
// confirms with its signature, checks its status and unpairs itself, and hears
// of each change through the "pairing.changed" device event.
#include "Platform/Approval/ScriptedApprovalPrompt.hpp"
#include "Tamzil_Host/Identity/PairingApprovalCoordinator.hpp"
#include "Tamzil_Host/Identity/PairingProtocol.hpp"
#include "Tamzil_Host/Identity/PairingService.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"
#include "tests/TamzilBus/HeaderLines.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace tamzil::identity {
namespace {

namespace P = PairingProtocol;
namespace asio = boost::asio;
using bus::BusConnection;
using bus::BusError;
using bus::BusMessage;
using bus::BusSeconds;
using namespace std::chrono_literals;

asio::awaitable<bus::BusRpcReply> servePairing(PairingService* service, std::string userId, std::string method,
                                               std::string payload, bus::BusRequestContext context) {
    bus::BusRpcReply reply;
    reply.payload = co_await service->handle(std::move(method), std::move(payload), std::move(context), std::move(userId));
    co_return reply;
}

asio::awaitable<void> publishOn(std::shared_ptr<BusConnection> connection, std::string userId, std::string deviceId,
                                std::string event, std::string payload) {
    co_await connection->publish(bus::BusSubjects::deviceEvent(userId, deviceId, event), std::move(payload));
}

class PairingFlowTest : public bus::testing::BusConnectionTest {
protected:
    tamzil::testing::TemporaryDirectory folder;
    tamzil::testing::CapturedIdentityLog captured;
    tamzil::testing::TestP256SigningKey phoneKey;
    std::shared_ptr<platform::ScriptedApprovalPrompt> prompt = std::make_shared<platform::ScriptedApprovalPrompt>();
    testing::ReadTrustedDevices trusted{folder.path() / "authorized_keys.json", captured.log()};
    PairingApprovalCoordinator approval{prompt, captured.log()};
    std::unique_ptr<PairingService> service;
    std::shared_ptr<BusConnection> phone;

    asio::awaitable<std::shared_ptr<bus::BusRpcServer>> startHost() {
        makeConnection();
        co_await connect();
        service = std::make_unique<PairingService>(PairingService::Dependencies{
            trusted, approval,
            [host = connection](std::string u, std::string d, std::string e, std::string p) {
                return publishOn(host, std::move(u), std::move(d), std::move(e), std::move(p));
            },
            "mac-1", captured.log(), {}});
        auto rpc = bus::BusRpcServer::create(io.get_executor(), connection);
        co_await rpc->registerFamily("pairing", [svc = service.get()](std::string m, std::string p, bus::BusRequestContext c) {
            return servePairing(svc, "user-1", std::move(m), std::move(p), std::move(c));
        });
        const std::size_t from = logs.lines().size();
        co_await rpc->start();
        const std::function<bool(const bus::testing::LogLine&)> clientLane = [](const bus::testing::LogLine& line) {
            return line.at("subject") == "rpc.user-1.mac-1.>";
        };
        co_await logs.waitFor("bus subscribe active", clientLane, from);

        auto config = configFor(server.token());
        config.deviceId = "phone-1";
        config.log = nullptr;
        phone = BusConnection::create(io.get_executor(), std::move(config));
        phone->start();
        if (!co_await phone->waitUntilConnected(BusSeconds(10))) throw std::runtime_error("phone not connected");
        co_return rpc;
    }

    asio::awaitable<std::string> call(std::string method, std::string payload, std::string sender = "phone-1") {
        const auto headers = bus::testing::headerLines("X-From-Device: " + sender);
        const BusMessage answer = co_await phone->request("rpc.user-1.mac-1.pairing." + method, std::move(payload), headers,
                                                          BusSeconds(5));
        co_return answer.payload;
    }

    std::string publicKey() const { return tamzil::testing::b64(phoneKey.rawPublicKey()); }
    std::string requestPayload() const { return P::encode(P::Request{"phone-1", publicKey(), "Work phone"}); }
    std::string confirmPayload(const std::string& nonce) const {
        const std::string statement = PairingService::pairStatement("user-1", "mac-1", "phone-1", publicKey(), nonce);
        return P::encode(P::Confirm{"phone-1", nonce, tamzil::testing::b64(phoneKey.signRaw(statement))});
    }
    std::string statusPayload() const { return P::encode(P::StatusRequest{"phone-1", publicKey()}); }
    std::string revokePayload() const {
        const auto signature = phoneKey.signRaw(P::unpairStatement("user-1", "mac-1", "phone-1"));
        return P::encode(P::RevokeRequest{"phone-1", tamzil::testing::b64(signature)});
    }
    static std::string payloadOf(const std::optional<BusMessage>& message) { return message ? message->payload : "<none>"; }

    void TearDown() override {
        if (phone) {
            asio::co_spawn(io, phone->stop(), asio::detached);
            io.restart();
            io.run_for(5s);
        }
    }
};

TEST_F(PairingFlowTest, RequestConfirmStatusAndRevokeOverTheBus) {
    run([&]() -> asio::awaitable<void> {
        auto rpc = co_await startHost();
        const std::string eventSubject = bus::BusSubjects::deviceEvent("user-1", "phone-1", "pairing.changed");
        auto events = co_await phone->subscribeTransient(eventSubject);
        co_await phone->flush();

        // Refusals travel as request errors with their text and code.
        std::optional<BusError> refused;
        try {
            std::string payload = requestPayload();
            co_await call("request", std::move(payload), "phone-2");
        } catch (const BusError& error) {
            refused = error;
        }
        EXPECT_EQ(refused, BusError::application("deviceId does not match sender", bus::BusErrorCode::invalidArgument));

        prompt->answerNext(true);
        std::string answer = co_await call("request", requestPayload());
        const auto approved = P::decode<P::RequestResponse>(answer);
        EXPECT_EQ(approved.status, P::RequestStatus::approved);

        answer = co_await call("confirm", confirmPayload(approved.nonce.value_or("")));
        EXPECT_EQ(P::decode<P::ConfirmResponse>(answer).status, P::ConfirmStatus::paired);
        const auto trustedEvent = co_await bus::testing::nextWithin(events);
        EXPECT_EQ(payloadOf(trustedEvent), R"({"hostDeviceId":"mac-1","trusted":true})");
        EXPECT_TRUE(trusted.entry("phone-1"));

        answer = co_await call("status", statusPayload());
        EXPECT_TRUE(P::decode<P::StatusResponse>(answer).trusted);

        answer = co_await call("revoke", revokePayload());
        EXPECT_TRUE(P::decode<P::RevokeResponse>(answer).revoked);
        const auto untrustedEvent = co_await bus::testing::nextWithin(events);
        EXPECT_EQ(payloadOf(untrustedEvent), R"({"hostDeviceId":"mac-1","trusted":false})");
        EXPECT_FALSE(trusted.entry("phone-1"));
        answer = co_await call("status", statusPayload());
        EXPECT_FALSE(P::decode<P::StatusResponse>(answer).trusted);

        co_await rpc->stop();
        co_await phone->stop();
        phone.reset();
    });
}

}  // namespace
}  // namespace tamzil::identity
