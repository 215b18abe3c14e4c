// Terminal list changes over a real nats-server: device-queue items stored by JetStream and the workspace event.
#include "Platform/Crypto/SecureRandom.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Terminals/TerminalFixture.hpp"
#include "tests/Tamzil_Host/BusDispatch/ConnectionPublishing.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace tamzil;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using tamzil::testing::ConnectionPublishing;

class TerminalOverBus : public tamzil::testing::TerminalFixture {
protected:
    TerminalOverBus() {
        bus::BusConnectionConfig config;
        config.url = server.url();
        config.name = "terminal test host";
        config.userId = "user1";
        config.deviceId = "host-device";
        config.tokenProvider = [token = server.token()](bool) -> asio::awaitable<std::string> { co_return token; };
        config.pingInterval = 30;
        connection = bus::BusConnection::create(io.executor(), std::move(config));
        registry = host::TerminalSessionRegistry::make({io.executor(), std::make_shared<ConnectionPublishing>(connection),
                                                        sleepAssertion, logger, audience(), host::ShellStartupFiles(home.path()),
                                                        {}});
        manager = std::make_shared<host::TerminalManager>(registry, logger);
    }
    ~TerminalOverBus() override {
        registry->closeAll();
        waitForNoHolds();
        io.run(connection->stop());
        manager.reset();
        registry.reset();
        connection.reset();  // while its loop still exists
        ioThread.reset();
    }

    host::TerminalListAudience audience() {
        host::TerminalListAudience audience;
        audience.watchingDeviceIds = [](const v1::Workspace&) { return std::vector<std::string>{"watcher"}; };
        audience.signedInUserId = []() -> std::optional<std::string> { return std::string("user1"); };
        audience.trustedDeviceIds = [](const std::string&) { return std::vector<std::string>{"phoneA", "watcher"}; };
        audience.hostDeviceId = "host-device";
        return audience;
    }

    static asio::awaitable<void> connectAndCreateStream(std::shared_ptr<bus::BusConnection> connection) {
        connection->start();
        const bool up = co_await connection->waitUntilConnected(bus::BusSeconds(10));
        if (!up) throw std::runtime_error("not connected");
        const std::string config =
            nlohmann::json{{"name", "DEVICE_QUEUE"}, {"subjects", nlohmann::json::array({"device.queue.>"})}, {"storage", "memory"}}.dump();
        const auto reply = co_await connection->request("$JS.API.STREAM.CREATE.DEVICE_QUEUE", config, std::nullopt, bus::BusSeconds(5));
        if (nlohmann::json::parse(reply.payload).contains("error")) throw std::runtime_error(reply.payload);
    }

    static asio::awaitable<std::int64_t> storedMessages(std::shared_ptr<bus::BusConnection> connection) {
        const auto reply = co_await connection->request("$JS.API.STREAM.INFO.DEVICE_QUEUE", "", std::nullopt, bus::BusSeconds(5));
        co_return nlohmann::json::parse(reply.payload).at("state").at("messages").get<std::int64_t>();
    }

    static asio::awaitable<std::optional<bus::BusMessage>> nextMessage(bus::BusStream<bus::BusMessage>* stream) {
        auto message = co_await stream->next();
        co_return message;
    }

    tamzil::testing::NatsTestServer server;
    std::shared_ptr<bus::BusConnection> connection;
};

TEST_F(TerminalOverBus, ListChangesReachTheDeviceQueueStreamAndTheWorkspaceSubject) {
    io.run(connectAndCreateStream(connection));
    const auto subject = bus::BusSubjects::workspaceEvent("user1", bus::BusSubjects::digestKey("host-device", root), "terminal.change");
    auto events = connection->subscribe(subject);
    io.run(connection->flush());

    const auto sessionId = manager->createSession(createRequest(), "user1.phone", std::nullopt).session_id();
    const auto event = io.run(nextMessage(&events));
    ASSERT_TRUE(event);
    v1::terminal::ListResponse list;
    ASSERT_TRUE(list.ParseFromString(event->payload));
    ASSERT_EQ(list.sessions_size(), 1);
    EXPECT_EQ(list.sessions(0).session_id(), sessionId);

    const auto end = std::chrono::steady_clock::now() + 30s;
    std::int64_t stored = 0;
    while ((stored = io.run(storedMessages(connection))) < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stored, 2) << "one item for each of the two devices";
}

}  // namespace
