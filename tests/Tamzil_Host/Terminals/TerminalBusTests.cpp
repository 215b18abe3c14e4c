// Terminals over a real nats-server: list changes stored by JetStream and the workspace event; output while the link is down.
#include "Platform/Crypto/SecureRandom.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Terminals/TerminalFixture.hpp"
#include "tests/Tamzil_Host/BusDispatch/ConnectionPublishing.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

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

    static asio::awaitable<bus::BusConnectionState::Kind> stateKind(std::shared_ptr<bus::BusConnection> connection) {
        const auto state = co_await connection->state();
        co_return state.kind();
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

// What a subscription received, readable from the test's thread with a deadline.
class ReceivedChunks {
public:
    struct Chunk {
        std::int64_t offset;
        std::string bytes;
    };
    void add(bus::BusMessage message) {
        const auto offset = message.header("X-Offset");
        if (!offset || message.header("X-Exit-Code")) return;
        {
            std::lock_guard guard(mutex_);
            chunks_.push_back({std::stoll(*offset), std::move(message.payload)});
        }
        changed_.notify_all();
    }
    bool waitFor(const std::function<bool(const std::vector<Chunk>&)>& condition) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 30s, [&] { return condition(chunks_); });
    }
    std::vector<Chunk> chunks() const {
        std::lock_guard guard(mutex_);
        return chunks_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Chunk> chunks_;
};

bool holdsText(const std::vector<ReceivedChunks::Chunk>& chunks, const std::string& text) {
    return std::any_of(chunks.begin(), chunks.end(), [&](const auto& chunk) { return chunk.bytes.find(text) != std::string::npos; });
}

// A shell prints 6 MB while the bus server is gone: the session hands the connection no more
// than its backlog's high mark and one chunk, keeps the rest within its pending cap (the oldest
// dropped, said once), and once the server is back the next chunk's offset lies past the gap.
TEST_F(TerminalOverBus, OutputWhileTheLinkIsDownStaysWithinThePendingCap) {
    connection->start();
    ASSERT_TRUE(io.run(connection->waitUntilConnected(bus::BusSeconds(10))));
    const std::string subject = "device.event.user1.phoneA.term";
    ReceivedChunks received;
    auto subscription = connection->subscribeDirect(subject, std::nullopt, [&](bus::NatsDelivery delivery) {
        received.add(delivery.take());
    });
    io.run(connection->flush());
    const auto binding = host::TerminalStreamBinding{subject, "user1"};
    const auto id = manager->createSession(createRequest(), "user1.phoneA", binding).session_id();
    ASSERT_TRUE(received.waitFor([](const auto& chunks) { return holdsText(chunks, "$ "); }));

    server.stop();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (io.run(stateKind(connection)) == bus::BusConnectionState::Kind::connected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(io.run(stateKind(connection)), bus::BusConnectionState::Kind::connected);
    constexpr std::int64_t printed = 6'000'000;
    type(id, "head -c " + std::to_string(printed) + " /dev/zero | tr '\\0' y; echo; echo done-$((40+2))\n");
    const auto overflowLine = "terminal output overflow — bytes skipped (gap visible via X-Offset)";
    auto overflowLogged = [&] {
        const auto lines = log->lines("natsrpc");
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(overflowLine) != std::string::npos; });
    };
    while ((registry->attach(id, "user1.phoneA", binding).offsetSnapshot < printed || !overflowLogged()) &&
           std::chrono::steady_clock::now() < until + 30s)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(overflowLogged());
    EXPECT_LE(connection->orderedBacklogBytes(),
              bus::BusConnection::orderedBacklogHighBytes + host::TerminalSession::pendingLimit + 64 * 1024)
        << "the connection holds the lane's high mark and one chunk, no more";

    const std::size_t before = received.chunks().size();
    server.start();
    ASSERT_TRUE(received.waitFor([](const auto& chunks) { return holdsText(chunks, "done-42"); }));
    const auto chunks = received.chunks();
    bool gap = false;
    for (std::size_t index = before; index + 1 < chunks.size(); ++index) {
        const auto end = chunks[index].offset + static_cast<std::int64_t>(chunks[index].bytes.size());
        EXPECT_GE(chunks[index + 1].offset, end);
        gap = gap || chunks[index + 1].offset > end;
    }
    EXPECT_TRUE(gap) << "the skipped bytes leave a visible gap";
    subscription.end();
}

}  // namespace
