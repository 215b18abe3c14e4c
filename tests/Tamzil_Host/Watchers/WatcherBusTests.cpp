// File changes over a real nats-server: device-queue items stored by JetStream with their headers, and the live copy.
#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Watchers/WatcherFixture.hpp"
#include "tests/Tamzil_Host/BusDispatch/ConnectionPublishing.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace tamzil::watchers::testing {
namespace {

namespace asio = boost::asio;

using tamzil::testing::ConnectionPublishing;

class WatcherOverBus : public WatcherTest {
protected:
    WatcherOverBus() {
        bus::BusConnectionConfig config;
        config.url = server.url();
        config.name = "watcher test host";
        config.userId = "user1";
        config.deviceId = "host-device";
        config.tokenProvider = [token = server.token()](bool) -> asio::awaitable<std::string> { co_return token; };
        config.pingInterval = 30;
        connection = bus::BusConnection::create(io.executor(), std::move(config));
        publishing.reset();
        busPublishing = std::make_shared<ConnectionPublishing>(connection);
    }
    ~WatcherOverBus() override {
        if (registry) registry->stopAll();
        registry.reset();
        io.run(connection->stop());
        connection.reset();
    }

    void makeBusRegistry() {
        WatcherRegistry::Dependencies dependencies;
        dependencies.ioExecutor = io.executor();
        dependencies.blockingExecutor = pool.get_executor();
        dependencies.mirror = mirror;
        dependencies.publishing = busPublishing;
        dependencies.userDefaultsFile = home / "config" / "defaults.json";
        dependencies.hostDeviceId = "host-device";
        dependencies.logger = &logger;
        registry = WatcherRegistry::create(std::move(dependencies));
    }

    static std::string streamConfiguration() {
        return nlohmann::json{{"name", "DEVICE_QUEUE"},
                              {"subjects", nlohmann::json::array({"device.queue.>"})},
                              {"storage", "memory"}}
            .dump();
    }

    static asio::awaitable<void> connectAndCreateStream(std::shared_ptr<bus::BusConnection> connection) {
        connection->start();
        const bool up = co_await connection->waitUntilConnected(bus::BusSeconds(10));
        if (!up) throw std::runtime_error("not connected");
        const std::string config = streamConfiguration();
        const auto reply =
            co_await connection->request("$JS.API.STREAM.CREATE.DEVICE_QUEUE", config, std::nullopt, bus::BusSeconds(5));
        if (nlohmann::json::parse(reply.payload).contains("error")) throw std::runtime_error(reply.payload);
    }

    // The stored message with that sequence number: subject, header block and payload.
    static asio::awaitable<nlohmann::json> storedMessage(std::shared_ptr<bus::BusConnection> connection, int sequence) {
        const std::string ask = "{\"seq\":" + std::to_string(sequence) + "}";
        const auto reply =
            co_await connection->request("$JS.API.STREAM.MSG.GET.DEVICE_QUEUE", ask, std::nullopt, bus::BusSeconds(5));
        co_return nlohmann::json::parse(reply.payload);
    }

    static asio::awaitable<std::optional<bus::BusMessage>> nextMessage(bus::BusStream<bus::BusMessage>* stream) {
        auto message = co_await stream->next();
        co_return message;
    }

    static std::string decodedBase64(const nlohmann::json& text) {
        const auto bytes = platform::base64Decode(text.get<std::string>());
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    tamzil::testing::NatsTestServer server;
    std::shared_ptr<bus::BusConnection> connection;
    std::shared_ptr<ConnectionPublishing> busPublishing;
};

TEST_F(WatcherOverBus, ChangesAreStoredInTheDeviceQueueAndSentLive) {
    io.run(connectAndCreateStream(connection));
    const auto subject =
        bus::BusSubjects::workspaceEvent("user1", bus::BusSubjects::digestKey("host-device", root), "fs.change");
    auto live = connection->subscribe(subject);
    io.run(connection->flush());
    makeBusRegistry();
    const auto token = watch("phoneA");
    waitForInitialSync(root);

    write("notes.md", "# hello\n");
    const auto liveMessage = io.run(nextMessage(&live));
    ASSERT_TRUE(liveMessage);
    v1::fs::ChangeEvent liveEvent;
    ASSERT_TRUE(liveEvent.ParseFromString(liveMessage->payload));
    EXPECT_EQ(liveEvent.path(), "notes.md");
    EXPECT_EQ(liveEvent.watch_id(), "");
    EXPECT_EQ(liveEvent.content(), "# hello\n");

    nlohmann::json stored;
    ASSERT_TRUE(waitUntil([&] {
        stored = io.run(storedMessage(connection, 1));
        return stored.contains("message");
    })) << stored.dump();
    const auto& message = stored.at("message");
    EXPECT_EQ(message.at("subject"), "device.queue.user1.phoneA.fs.change");
    const std::string headers = decodedBase64(message.at("hdrs"));
    std::string workspaceBytes;
    workspace().SerializeToString(&workspaceBytes);
    EXPECT_NE(headers.find("X-Coalesce-Key: fs.change:" + platform::base64Encode(workspaceBytes) + ":notes.md\r\n"),
              std::string::npos)
        << headers;
    EXPECT_NE(headers.find("X-Event-Id: "), std::string::npos) << headers;
    v1::fs::ChangeEvent event;
    ASSERT_TRUE(event.ParseFromString(decodedBase64(message.at("data"))));
    EXPECT_EQ(event.watch_id(), token);
    EXPECT_EQ(event.event(), "create");
    EXPECT_EQ(event.workspace().cwd(), root);
    EXPECT_EQ(event.hash(), tamzil::testing::gitLine(root, {"hash-object", "notes.md"}));
    EXPECT_TRUE(event.content_included());
    EXPECT_GT(event.timestamp_ms(), 0);
}

}  // namespace
}  // namespace tamzil::watchers::testing
