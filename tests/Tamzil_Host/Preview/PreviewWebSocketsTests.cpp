// WebSocket sessions relayed between the gateway stream and a real local WebSocket server.
#include "Tamzil_Host/Preview/PreviewWebSockets.hpp"
#include "tests/support/IoThread.hpp"
#include "PreviewTestSupport.hpp"
#include "PreviewTestWebSocketServer.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace tamzil::host {
namespace {

// npm's ws as the local server: picks "two" when offered, echoes every message as it came and
// prints the subprotocol of each connection, what it received and how it was closed.
constexpr const char* previewWsPeerScript = R"PREVIEWWS(
const { WebSocketServer } = require(process.argv[2]);
const server = new WebSocketServer({
  host: '127.0.0.1', port: 0, handleProtocols: (offered) => (offered.has('two') ? 'two' : false),
});
server.on('listening', () => console.log(server.address().port));
server.on('connection', (socket) => {
  console.log(`open ${socket.protocol}`);
  socket.on('message', (data, isBinary) => {
    console.log(`${isBinary ? 'binary' : 'text'} ${data.toString('hex')}`);
    socket.send(data, { binary: isBinary });
  });
  socket.on('close', (code, reason) => console.log(`close ${code} ${reason}`));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)PREVIEWWS";

std::filesystem::path previewWsPackage() {
    return tamzil::testing::AgentHomeFolder::realProgramsBin().parent_path().parent_path() / "preview-ws-peer/node_modules/ws";
}

using tamzil::testing::IoThread;
using Messages = std::vector<proto::PreviewGateway::ClientMessage>;
namespace preview = tamzil::v1::preview;

class PreviewWebSocketsTest : public ::testing::Test {
protected:
    ~PreviewWebSocketsTest() override {
        boost::asio::post(strand_, [sockets = sockets_] { sockets->closeAll(); });
        io_.settle();
    }

    preview::PreviewWsOpen openMessage(const std::string& id, std::string target = {}, std::string path = {}) {
        preview::PreviewWsOpen open;
        open.set_session_id(id);
        open.set_target(target.empty() ? server_.port() : target);
        open.set_path(path);
        return open;
    }
    void open(preview::PreviewWsOpen message) { io_.run(boost::asio::co_spawn(strand_, sockets_->openWebSocket(std::move(message)), boost::asio::use_awaitable)); }
    void frame(const std::string& id, preview::WsFrameType type, std::string data) {
        preview::PreviewWsFrame frame;
        frame.set_session_id(id);
        frame.set_type(type);
        frame.set_data(std::move(data));
        boost::asio::post(strand_, [sockets = sockets_, frame] { sockets->forwardFrameToLocal(frame); });
    }
    void close(const std::string& id, std::uint32_t code, std::string reason) {
        preview::PreviewWsClose close;
        close.set_session_id(id);
        close.set_code(code);
        close.set_reason(std::move(reason));
        boost::asio::post(strand_, [sockets = sockets_, close] { sockets->closeWebSocket(close); });
    }
    std::vector<preview::PreviewWsClose> gatewayCloses() const {
        std::vector<preview::PreviewWsClose> closes;
        for (const auto& message : stream_.sink->messages())
            if (message.has_ws_close()) closes.push_back(message.ws_close());
        return closes;
    }
    bool waitForGatewayCloses(std::size_t count) {
        return stream_.sink->waitFor([count](const Messages& messages) {
            return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                          [](const auto& m) { return m.has_ws_close(); })) >= count;
        });
    }
    bool waitForServer(const std::function<bool()>& done) { return server_.waitFor(done); }
    // The local server's first two frames reached the gateway after the open's acknowledgement.
    void expectTextThenBinary(const std::string& text, const std::string& binary) {
        ASSERT_TRUE(stream_.sink->waitFor([](const Messages& m) {
            return std::count_if(m.begin(), m.end(), [](const auto& x) { return x.has_ws_frame(); }) == 2;
        }));
        const auto messages = stream_.sink->messages();
        EXPECT_EQ(messages[1].ws_frame().type(), preview::WS_FRAME_TYPE_TEXT);
        EXPECT_EQ(messages[1].ws_frame().data(), text);
        EXPECT_EQ(messages[2].ws_frame().type(), preview::WS_FRAME_TYPE_BINARY);
        EXPECT_EQ(messages[2].ws_frame().data(), binary);
    }

    tamzil::testing::PreviewTestWebSocketServer server_;
    IoThread io_;
    boost::asio::strand<boost::asio::any_io_executor> strand_ = boost::asio::make_strand(io_.executor());
    PreviewSessionCache cache_{std::make_shared<PreviewLocalTrust>("/nonexistent")};
    tamzil::testing::PreviewRecordedStream stream_{io_};
    std::shared_ptr<PreviewWebSockets> sockets_ = std::make_shared<PreviewWebSockets>(
        strand_, cache_, [writer = stream_.writer] { return writer; });
};

TEST_F(PreviewWebSocketsTest, RefusesOpensItCannotServe) {
    struct Case {
        preview::PreviewWsOpen open;
        std::uint32_t code;
        std::string reason;
    };
    const std::vector<Case> cases{
        {openMessage(""), 1011, "missing session_id"},
        {openMessage("a", "0"), 1008, "invalid target"},
        {openMessage("b", "", "/a b"), 1008, "invalid path"},
    };
    for (const auto& test : cases) open(test.open);
    const auto messages = stream_.sink->messages();
    ASSERT_EQ(messages.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(messages[i].has_ws_open_ack()) << i;
        EXPECT_EQ(messages[i].ws_open_ack().session_id(), cases[i].open.session_id());
        EXPECT_EQ(messages[i].ws_open_ack().ack().close_code(), cases[i].code);
        EXPECT_EQ(messages[i].ws_open_ack().ack().close_reason(), cases[i].reason);
    }
    EXPECT_EQ(sockets_->count(), 0u);
}

TEST_F(PreviewWebSocketsTest, RelaysFramesBothWaysWithTheForwardedUpgrade) {
    auto message = openMessage("w1");
    for (const auto* line : {"Sec-WebSocket-Key: stale", "sec-websocket-extensions: permessage-deflate", "Host: app.example.test",
                             "X-Custom: 1", "X-Forwarded-For: 10.0.0.1", "NoSeparator"})
        message.add_header_lines(line);
    message.add_subprotocols("one");
    message.add_subprotocols("two");
    open(message);
    const auto acks = stream_.sink->messages();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ws_open_ack().session_id(), "w1");
    EXPECT_EQ(acks[0].ws_open_ack().ack().close_code(), 0u);
    EXPECT_EQ(acks[0].ws_open_ack().ack().accepted_subprotocol(), "");

    frame("w1", preview::WS_FRAME_TYPE_TEXT, "ok\xff");
    frame("w1", preview::WS_FRAME_TYPE_PING, "ping");
    frame("w1", preview::WS_FRAME_TYPE_BINARY, std::string("\0\1", 2));
    expectTextThenBinary("ok\xEF\xBF\xBD", std::string("\0\1", 2));

    std::lock_guard lock(server_.mutex());
    ASSERT_EQ(server_.received.size(), 2u);
    ASSERT_EQ(server_.upgrades.size(), 1u);
    auto headers = server_.upgrades[0].headers;
    EXPECT_EQ(server_.upgrades[0].target, "/");
    EXPECT_EQ(headers["sec-websocket-protocol"], "one, two");
    EXPECT_EQ(headers["x-forwarded-host"], "app.example.test");
    EXPECT_EQ(headers["x-forwarded-proto"], "https");
    EXPECT_EQ(headers["x-custom"], "1");
    EXPECT_EQ(headers["host"], "127.0.0.1:" + server_.port());
    EXPECT_NE(headers["sec-websocket-key"], "stale");
    EXPECT_FALSE(headers.contains("sec-websocket-extensions"));
    EXPECT_FALSE(headers.contains("x-forwarded-for"));
}

TEST_F(PreviewWebSocketsTest, GatewayClosesReachTheLocalSocket) {
    struct Case {
        std::uint32_t code;
        std::string reason;
        unsigned local;  // the code the local server sees
        std::optional<std::string> localReason = std::nullopt;  // the reason it sees, when not the one sent
    };
    // Codes RFC 6455 reserves or its registry has not assigned reach the local server as 1000.
    // A reason longer than a close frame holds (123 bytes) is cut before a character, never inside one.
    const std::vector<Case> cases{{4001, "bye", 4001}, {1001, "", 1001}, {1005, "", 1000}, {70000, "x", 1000},
                                  {1013, "", 1013},    {1014, "", 1000}, {1016, "", 1000}, {2999, "", 1000},
                                  {3000, "", 3000},
                                  {4002, std::string(122, 'a') + "\u00e9", 4002, std::string(122, 'a')},
                                  {4003, std::string(200, 'b'), 4003, std::string(123, 'b')}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto id = "c" + std::to_string(i);
        // Closed before any frame: the pump is waiting on the socket (or still opening it) and sees its end.
        open(openMessage(id));
        close(id, cases[i].code, cases[i].reason);
        close(id, 4999, "again");  // a second close does nothing
        ASSERT_TRUE(waitForServer([&] { return server_.closes.size() == i + 1; }));
        ASSERT_TRUE(waitForGatewayCloses(i + 1));
        std::lock_guard lock(server_.mutex());
        EXPECT_EQ(server_.closes[i].code, cases[i].local) << cases[i].code;
        EXPECT_EQ(server_.closes[i].reason, cases[i].localReason.value_or(cases[i].reason)) << cases[i].code;
        const auto gateway = gatewayCloses().back();
        EXPECT_EQ(gateway.session_id(), id);
        EXPECT_EQ(gateway.code(), 1000u);  // the host ended it
    }
    EXPECT_EQ(server_.closes.size(), cases.size());
    EXPECT_EQ(sockets_->count(), 0u);
}

TEST_F(PreviewWebSocketsTest, LocalEndsAndStopReachTheirPeers) {
    open(openMessage("server-ends"));
    frame("server-ends", preview::WS_FRAME_TYPE_TEXT, tamzil::testing::PreviewTestWebSocketServer::closeRequest);
    ASSERT_TRUE(waitForGatewayCloses(1));
    EXPECT_EQ(gatewayCloses()[0].session_id(), "server-ends");
    EXPECT_EQ(gatewayCloses()[0].code(), 1006u);
    // The error's message only, never where in Boost it was raised.
    EXPECT_EQ(gatewayCloses()[0].reason(), boost::beast::websocket::make_error_code(boost::beast::websocket::error::closed).message());

    open(openMessage("s1"));
    open(openMessage("s2"));
    frame("s1", preview::WS_FRAME_TYPE_TEXT, "x");
    frame("s2", preview::WS_FRAME_TYPE_TEXT, "y");
    ASSERT_TRUE(waitForServer([&] { return server_.received.size() == 2; }));
    EXPECT_EQ(sockets_->count(), 2u);
    boost::asio::post(strand_, [sockets = sockets_] { sockets->closeAll(); });
    ASSERT_TRUE(waitForServer([&] { return server_.closes.size() == 2; }));
    std::lock_guard lock(server_.mutex());
    EXPECT_EQ(server_.closes[0].code, 1001u);
    EXPECT_EQ(server_.closes[1].code, 1001u);
    EXPECT_EQ(sockets_->count(), 0u);
}

// Which stream's writer is current, switched by the test while the sockets' strand reads it.
class PreviewSwitchedWriter {
public:
    void set(std::shared_ptr<PreviewStreamWriter> writer) {
        std::lock_guard lock(mutex_);
        writer_ = std::move(writer);
    }
    std::shared_ptr<PreviewStreamWriter> get() const {
        std::lock_guard lock(mutex_);
        return writer_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<PreviewStreamWriter> writer_;
};

TEST_F(PreviewWebSocketsTest, ASessionWritesOnlyToTheStreamThatOpenedItAndEndsWithIt) {
    tamzil::testing::PreviewRecordedStream next(io_);
    const auto current = std::make_shared<PreviewSwitchedWriter>();
    current->set(stream_.writer);
    const auto sockets = std::make_shared<PreviewWebSockets>(strand_, cache_, [current] { return current->get(); });
    io_.run(boost::asio::co_spawn(strand_, sockets->openWebSocket(openMessage("w1")), boost::asio::use_awaitable));
    ASSERT_TRUE(waitForServer([&] { return server_.upgrades.size() == 1; }));
    // A later stream is current; the session's echo still belongs to the stream that opened it.
    current->set(next.writer);
    preview::PreviewWsFrame frame;
    frame.set_session_id("w1");
    frame.set_type(preview::WS_FRAME_TYPE_TEXT);
    frame.set_data("echoed");
    boost::asio::post(strand_, [sockets, frame] { sockets->forwardFrameToLocal(frame); });
    EXPECT_TRUE(stream_.sink->waitFor([](const Messages& m) {
        return std::any_of(m.begin(), m.end(), [](const auto& x) { return x.has_ws_frame() && x.ws_frame().data() == "echoed"; });
    }));
    // Its stream ends: the local socket hears 1001, and no stream hears of the session again.
    boost::asio::post(strand_, [sockets, writer = stream_.writer] { sockets->closeStream(writer); });
    ASSERT_TRUE(waitForServer([&] { return server_.closes.size() == 1; }));
    {
        std::lock_guard lock(server_.mutex());
        EXPECT_EQ(server_.closes[0].code, 1001u);
    }
    io_.run(boost::asio::co_spawn(strand_, sockets->openWebSocket(openMessage("w2")), boost::asio::use_awaitable));
    ASSERT_TRUE(next.sink->waitFor([](const Messages& m) { return !m.empty(); }));
    EXPECT_EQ(sockets->count(), 1u);
    const auto later = next.sink->messages();
    ASSERT_EQ(later.size(), 1u);  // only w2's acknowledgement
    EXPECT_EQ(later[0].ws_open_ack().session_id(), "w2");
    EXPECT_TRUE(gatewayCloses().empty());
    boost::asio::post(strand_, [sockets] { sockets->closeAll(); });
}

TEST_F(PreviewWebSocketsTest, ARepeatedIdClosesTheEarlierSocket) {
    open(openMessage("same"));
    frame("same", preview::WS_FRAME_TYPE_TEXT, "first");
    ASSERT_TRUE(waitForServer([&] { return server_.received.size() == 1; }));
    open(openMessage("same"));
    ASSERT_TRUE(waitForServer([&] { return server_.closes.size() == 1; }));
    frame("same", preview::WS_FRAME_TYPE_TEXT, "second");
    ASSERT_TRUE(stream_.sink->waitFor([](const Messages& m) {
        return std::any_of(m.begin(), m.end(), [](const auto& x) { return x.has_ws_frame() && x.ws_frame().data() == "second"; });
    }));
    // The earlier pump's end leaves the newer session registered.
    EXPECT_EQ(sockets_->count(), 1u);
}

TEST_F(PreviewWebSocketsTest, LocalMessagesUpTo16MiBPassAndLargerOnesEndTheSession) {
    open(openMessage("big"));
    const std::size_t limit = PreviewLocalWebSocket::maxMessageBytes;
    frame("big", preview::WS_FRAME_TYPE_BINARY, std::string(limit, 'a'));
    ASSERT_TRUE(stream_.sink->waitFor([limit](const Messages& m) {
        return std::any_of(m.begin(), m.end(), [limit](const auto& x) { return x.has_ws_frame() && x.ws_frame().data().size() == limit; });
    }));
    frame("big", preview::WS_FRAME_TYPE_BINARY, std::string(limit + 1, 'b'));
    ASSERT_TRUE(waitForGatewayCloses(1));
    EXPECT_EQ(gatewayCloses()[0].code(), 1006u);
    EXPECT_EQ(gatewayCloses()[0].reason(),
              boost::beast::websocket::make_error_code(boost::beast::websocket::error::message_too_big).message());
    EXPECT_EQ(sockets_->count(), 0u);
}

TEST_F(PreviewWebSocketsTest, ALocalServerThatStopsReadingEndsItsSessionWith1009) {
    const std::size_t limit = 1024 * 1024;
    sockets_ = std::make_shared<PreviewWebSockets>(strand_, cache_, [writer = stream_.writer] { return writer; }, limit);
    open(openMessage("stalled"));
    open(openMessage("reading"));
    frame("stalled", preview::WS_FRAME_TYPE_TEXT, tamzil::testing::PreviewTestWebSocketServer::stallRequest);
    // Far more than the connection's buffers and the queue hold together.
    for (int i = 0; i < 160; ++i) frame("stalled", preview::WS_FRAME_TYPE_BINARY, std::string(256 * 1024, 'z'));
    ASSERT_TRUE(waitForGatewayCloses(1));
    const auto closes = gatewayCloses();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].session_id(), "stalled");
    EXPECT_EQ(closes[0].code(), 1009u);
    EXPECT_EQ(closes[0].reason(), PreviewWebSockets::queueFullText);
    // The other session goes on.
    frame("reading", preview::WS_FRAME_TYPE_TEXT, "still here");
    ASSERT_TRUE(stream_.sink->waitFor([](const Messages& m) {
        return std::any_of(m.begin(), m.end(), [](const auto& x) { return x.has_ws_frame() && x.ws_frame().data() == "still here"; });
    }));
    EXPECT_EQ(sockets_->count(), 1u);
}

TEST_F(PreviewWebSocketsTest, RelaysWithTheWsPackageAsTheLocalServer) {
    if (!std::filesystem::exists(previewWsPackage()))
        GTEST_SKIP() << "npm's ws is not installed in " << previewWsPackage().string() << " (scripts/test.sh installs it)";
    tamzil::testing::PreviewNodeServer peer("preview-ws-peer.cjs", previewWsPeerScript, {previewWsPackage().string()});
    auto message = openMessage("w", peer.port());
    message.add_subprotocols("one");
    message.add_subprotocols("two");
    open(message);
    ASSERT_EQ(stream_.sink->messages().size(), 1u);
    EXPECT_EQ(stream_.sink->messages()[0].ws_open_ack().ack().close_code(), 0u);
    EXPECT_EQ(stream_.sink->messages()[0].ws_open_ack().ack().accepted_subprotocol(), "");  // never named
    EXPECT_EQ(peer.nextLine(), "open two");

    frame("w", preview::WS_FRAME_TYPE_TEXT, "h\xC3\xA9");
    frame("w", preview::WS_FRAME_TYPE_BINARY, std::string("\0\1\xFF", 3));
    EXPECT_EQ(peer.nextLine(), "text 68c3a9");
    EXPECT_EQ(peer.nextLine(), "binary 0001ff");
    expectTextThenBinary("h\xC3\xA9", std::string("\0\1\xFF", 3));

    close("w", 4001, "bye");
    EXPECT_EQ(peer.nextLine(), "close 4001 bye");
    open(openMessage("forbidden", peer.port()));
    EXPECT_EQ(peer.nextLine(), "open ");
    close("forbidden", 1015, "tls");
    EXPECT_EQ(peer.nextLine(), "close 1000 tls");
    ASSERT_TRUE(waitForGatewayCloses(2));
    EXPECT_EQ(sockets_->count(), 0u);
}

}  // namespace
}  // namespace tamzil::host
