// What the host bus suites share: a TLS nats-server with token authorization, a
// paired phone with its own keys and connection, the host's identity gates and a
// HostBus driven on the test's io_context, with waits on the host's log lines.
#pragma once

#include "Platform/Power/IdleSleepInhibitor.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"
#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "Tamzil_Host/Identity/PairingEnforcer.hpp"
#include "Tamzil_Host/Identity/SignedRequestGuard.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "TamzilBus/BusRpcClient.hpp"
#include "TamzilBus/SignedRequest.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusPreparingConnections.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <cstdlib>
#include <fstream>

namespace tamzil::host::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bus::BusConnection;
using bus::BusSeconds;

inline constexpr const char* hostId = "mac-1";
inline constexpr const char* phoneId = "phone-1";

// A session user that the test signs in and out.
class SignInState {
public:
    void set(std::optional<std::string> user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return user_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> user_;
};

// A call's limit in these cases is a safety net, not a bound on the work: on two loaded cores
// under the sanitizers an answered call can take seconds.
inline constexpr bus::BusSeconds answerLimit{30};

class HostBusTest : public ::testing::Test {
protected:
    asio::io_context io;
    tamzil::testing::NatsTestServer server{tamzil::testing::NatsTestServer::Transport::tls};
    tamzil::testing::TemporaryDirectory folder;
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    RemoteLogger logger{systemLog, "test"};
    asio::steady_timer logged{io, asio::steady_timer::time_point::max()};

    tamzil::testing::CapturedIdentityLog identityLog;
    tamzil::testing::TestP256SigningKey phoneKey;
    tamzil::testing::ReadTrustedDevices trusted{folder.path() / "authorized_keys.json", identityLog.log()};
    identity::SignedRequestGuard guard{identityLog.log(), [] { return std::chrono::system_clock::now(); }};
    agents::LiveTurns liveTurns;
    identity::PairingEnforcer gates{{trusted, guard, liveTurns, hostId, identityLog.log(), {}}};
    SleepAssertion sleepAssertion{std::make_unique<platform::RecordingIdleInhibitor>(), logger, {}};
    HostBusStatus status;

    SignInState signedIn;
    std::atomic<int> signOuts{0};
    std::optional<std::int64_t> tokenIssuedAtMs;
    std::shared_ptr<HostBus> hostBus;
    std::shared_ptr<BusConnection> phone;
    std::weak_ptr<BusConnection> lastHostConnection;
    int nonceCounter = 0;

    HostBusTest() {
        const auto caFile = folder.path() / "bus-ca.pem";
        std::ofstream(caFile) << server.certificatePem();
        ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        // Wake waiters on the test's thread whenever the host logs a line.
        systemLog->setObserver([this] { asio::post(io, [this] { logged.cancel(); }); });
        trusted.add({phoneId, tamzil::testing::b64(phoneKey.rawPublicKey()), "Phone", "user-1",
                     std::chrono::sys_seconds(std::chrono::seconds(1))});
    }
    ~HostBusTest() override {
        systemLog->setObserver(nullptr);
        ::unsetenv("SSL_CERT_FILE");
    }

    // The dependencies a test may adjust before makeHostBus().
    HostBus::Dependencies dependencies() {
        HostBus::Dependencies d;
        d.executor = io.get_executor();
        d.busUrl = server.url();
        d.hostDeviceId = hostId;
        d.hostName = [] { return std::string("Build Box"); };
        d.signedInUser = [this] { return signedIn.get(); };
        d.currentToken = [this](bool) { return currentToken(server.token()); };
        d.currentTokenIssuedAtMs = [this] { return issuedAt(tokenIssuedAtMs); };
        d.signOut = [this] {
            ++signOuts;
            signedIn.set(std::nullopt);
        };
        d.gates = &gates;
        d.logger = &logger;
        d.sleepAssertion = &sleepAssertion;
        d.status = &status;
        d.presence.registration = [] {
            bus::BusPresenceRegistration registration;
            registration.name = "Build Box";
            registration.os = "macos";
            return registration;
        };
        d.presence.buildDescription = [] { return std::string("v1(1) linked unknown"); };
        d.timing.supervisorInterval = 50ms;
        d.timing.presenceInterval = 15s;
        d.timing.castSignOutDelay = 10ms;
        return d;
    }

    static asio::awaitable<std::optional<std::string>> currentToken(std::string token) { co_return token; }
    static asio::awaitable<std::optional<std::int64_t>> issuedAt(std::optional<std::int64_t> at) { co_return at; }

    // What each new connection of the host bus gets before it starts.
    HostBusPreparingConnections::Prepare prepareConnection = [](BusConnection& connection) {
        connection.setPauseScaleForTesting(0.01);
    };
    void makeHostBus(HostBus::Dependencies d) {
        hostBus = HostBusPreparingConnections::make(std::move(d), prepareConnection);
    }

    // Lines of the host's log, "[category] message {metadata}".
    std::vector<std::string> lines() const { return systemLog->lines(); }
    std::size_t lineCount() const { return systemLog->lines().size(); }

    // The first line from index `from` on that contains the fragment (and the second one); throws
    // after the deadline.
    asio::awaitable<std::string> waitForLine(std::string fragment, std::size_t from = 0) {
        std::vector<std::string> fragments;
        fragments.push_back(std::move(fragment));
        return waitForFragments(std::move(fragments), from);
    }
    asio::awaitable<std::string> waitForLine(std::string fragment, std::string second, std::size_t from = 0) {
        std::vector<std::string> fragments;
        fragments.push_back(std::move(fragment));
        fragments.push_back(std::move(second));
        return waitForFragments(std::move(fragments), from);
    }
    asio::awaitable<std::string> waitForFragments(std::vector<std::string> fragments, std::size_t from,
                                                  std::chrono::steady_clock::duration deadline = 30s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto all = lines();
            for (std::size_t i = from; i < all.size(); ++i) {
                const bool matches = std::all_of(fragments.begin(), fragments.end(),
                                                 [&](const std::string& f) { return all[i].find(f) != std::string::npos; });
                if (matches) co_return all[i];
            }
            if (std::chrono::steady_clock::now() >= until)
                throw std::runtime_error("no log line with \"" + fragments.front() + "\" in time");
            logged.expires_at(until);
            boost::system::error_code ignored;
            co_await logged.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    // A phone connected as "phone-1" of user-1, trusting the test server.
    asio::awaitable<void> connectPhone(std::string userId = "user-1") {
        bus::BusConnectionConfig config;
        config.url = server.url();
        config.name = "phone";
        config.userId = std::move(userId);
        config.deviceId = phoneId;
        config.tokenProvider = [token = server.token()](bool) { return constant(token); };
        phone = BusConnection::create(io.get_executor(), std::move(config));
        phone->setPauseScaleForTesting(0.01);
        phone->start();
        if (!co_await phone->waitUntilConnected(BusSeconds(10))) throw std::runtime_error("phone not connected");
    }
    static asio::awaitable<std::string> constant(std::string value) { co_return value; }

    // Signs user-1 in, brings a host bus made with d up to a connected session and connects the phone.
    asio::awaitable<void> bringUpSignedIn(HostBus::Dependencies d) {
        signedIn.set("user-1");
        makeHostBus(std::move(d));
        hostBus->startSupervisor();
        co_await waitForLine("bus up — rpc server registered");
        co_await waitUntilHostConnected();
        co_await connectPhone();
    }

    // The host's connection is up and the server has taken its subscriptions: a flush's
    // round trip follows them on that connection, so a phone's first request finds them
    // (requests from another connection are not ordered after them otherwise).
    asio::awaitable<void> waitUntilHostConnected() {
        co_await waitForLine("bus state", R"("state":"connected")");
        if (const auto connection = hostBus->connection()) co_await connection->flush();
    }

    // The host's subscription to the subject is on the server, for the same reason.
    asio::awaitable<void> waitForHostSubscription(std::string subject, std::size_t from = 0) {
        co_await waitForLine("bus subscribe active", std::move(subject), from);
        if (const auto connection = hostBus->connection()) co_await connection->flush();
    }

    // The phone's client; signed requests carry a fresh signature over the call.
    bus::BusRpcClient phoneClient(bool sign) {
        std::optional<bus::BusRequestSigner> signer;
        if (sign)
            signer = [this](std::string, std::string method, std::string payload) {
                return signatureHeaders(std::move(method), std::move(payload));
            };
        return bus::BusRpcClient(phone, bus::BusClientType::user, signer);
    }

    asio::awaitable<std::optional<bus::BusOutgoingHeaders>> signatureHeaders(std::string method, std::string payload) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        const std::string nonce = "nonce-" + std::to_string(++nonceCounter);
        const auto statement =
            bus::SignedRequest::canonicalRequestV1("user-1", hostId, phoneId, method, payload, now.count(), nonce);
        bus::BusOutgoingHeaders headers;
        headers["X-Pairing-Sig"] = tamzil::testing::b64(phoneKey.signRaw(statement));
        headers["X-Pairing-Ts"] = std::to_string(now.count());
        headers["X-Pairing-Nonce"] = nonce;
        co_return headers;
    }

    // The error a call fails with, as "<code>: <message>", or "ok".
    static asio::awaitable<std::string> outcome(bus::BusRpcClient client, std::string method, std::string payload) {
        std::string result = "ok";
        try {
            co_await client.call(hostId, std::move(method), std::move(payload), std::nullopt, answerLimit);
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }

    // Runs the body on the io_context, then shuts the host bus and the phone down.
    void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds deadline = 60s) {
        bool finished = false;
        std::exception_ptr failure;
        asio::co_spawn(io, runThenStop(std::move(body)), [&](std::exception_ptr error) {
            failure = error;
            finished = true;
            io.stop();
        });
        io.run_for(deadline);
        // A connection may still be held by a blocking connect attempt on the library's pool;
        // keep the loop running until every connection has gone, so none outlives the loop.
        std::vector<std::weak_ptr<BusConnection>> connections{phone};
        if (hostBus) connections.push_back(lastHostConnection);
        const auto until = std::chrono::steady_clock::now() + 30s;
        const auto released = [&] {
            return std::all_of(connections.begin(), connections.end(), [](const auto& c) { return c.expired(); });
        };
        phone.reset();
        do {
            io.restart();
            io.run_for(20ms);
        } while (!released() && std::chrono::steady_clock::now() < until);
        ASSERT_TRUE(finished) << "test body did not finish in time";
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                std::string logged;
                for (const auto& line : lines()) logged += line + "\n";
                FAIL() << "test body failed: " << error.what() << "\nhost log:\n" << logged;
            }
        }
    }

private:
    asio::awaitable<void> runThenStop(std::function<asio::awaitable<void>()> body) {
        std::exception_ptr bodyFailure;
        try {
            co_await body();
        } catch (...) {
            bodyFailure = std::current_exception();
        }
        if (hostBus) {
            lastHostConnection = hostBus->connection();
            co_await hostBus->shutdown();
        }
        if (phone) co_await phone->stop();
        if (bodyFailure) std::rethrow_exception(bodyFailure);
    }
};

}  // namespace tamzil::host::testing
