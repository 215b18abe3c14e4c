// The preview family over a real nats-server: fetch for a paired phone and for a browser token, and pipes.
#include "Tamzil_Host/App/LateBusPublishing.hpp"
#include "Tamzil_Host/Preview/PreviewRpcService.hpp"
#include "Tamzil_Host/Identity/DeviceToken.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "tests/support/IoThread.hpp"
#include "PreviewTestSupport.hpp"

#include <gtest/gtest.h>

namespace tamzil::host {
namespace {

namespace asio = boost::asio;
namespace preview = tamzil::v1::preview;
using bus::BusSeconds;
using testing::hostId;

class PreviewBusTest : public testing::HostBusTest {
protected:
    ~PreviewBusTest() override {
        pipes->closeAll();
        pipeIo.settle();
    }

    HostBus::Dependencies withPreview() {
        auto d = dependencies();
        d.families.preview = &service.methodTable();
        d.families.previewAcceptsBrowserToken = [this](const std::string& m, const std::string& p,
                                                       const bus::BusRequestContext& c, const std::string& u) {
            return service.acceptsBrowserToken(m, p, c, u);
        };
        // Weak: the host bus outlives this fixture's members.
        d.hooks.closePreviewPipes = [weak = std::weak_ptr<PreviewPipeSessions>(pipes)] {
            if (const auto pipes = weak.lock()) pipes->closeAll();
        };
        return d;
    }
    std::string request(const std::string& path, const std::string& target, const std::string& session = {}) {
        preview::PreviewRequest request;
        request.set_session_id(session);
        request.set_target(target);
        request.set_method("GET");
        request.set_path(path);
        request.add_header_lines("Host: 127.0.0.1");
        request.add_header_lines("Connection: close");
        return request.SerializeAsString();
    }
    std::string browserToken(int port) {
        const auto exp = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch()).count() + 3600);
        nlohmann::json claims = {{"iss", "tamzil"}, {"aud", "tamzil-device"}, {"sub", "user-1"}, {"did", "browser-1"},
                                 {"exp", exp}, {"kind", "browser"}, {"scopes", {"nats:preview"}},
                                 {"preview", {{"targetDeviceId", hostId}, {"ports", {port}}}}};
        return issuer.sign({{"alg", "EdDSA"}, {"typ", "JWT"}}, claims);
    }
    static asio::awaitable<preview::PreviewResponse> fetched(bus::BusRpcClient client, std::string payload,
                                                             std::optional<bus::BusOutgoingHeaders> headers) {
        const auto reply = co_await client.call(hostId, "preview.fetch", std::move(payload), std::move(headers), BusSeconds(10));
        preview::PreviewResponse response;
        if (!response.ParseFromString(reply.payload)) throw std::runtime_error("not a PreviewResponse");
        co_return response;
    }
    static bus::BusOutgoingHeaders headers(std::string_view name, std::string value) {
        bus::BusOutgoingHeaders headers;
        headers[std::string(name)] = std::move(value);
        return headers;
    }

    tamzil::testing::PreviewNodeServer node;
    tamzil::testing::IoThread pipeIo;
    PreviewSessionCache cache{std::make_shared<PreviewLocalTrust>("/nonexistent")};
    app::LateBusPublishing publishing;
    std::shared_ptr<PreviewPipeSessions> pipes = std::make_shared<PreviewPipeSessions>(pipeIo.executor(), publishing, logger, cache);
    tamzil::testing::TestTokenIssuer issuer;
    std::shared_ptr<identity::DeviceToken> tokens = std::make_shared<identity::DeviceToken>(issuer.pem(), identityLog.log());
    PreviewRpcService service{{&cache, tokens, [] { return std::string(hostId); }, &logger}, pipes};
};

TEST_F(PreviewBusTest, FetchesForAPairedPhoneAndForABrowserTokenOfThePort) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUpSignedIn(withPreview());
        const auto signedFetch = co_await fetched(phoneClient(true), request("/plain", node.port()), std::nullopt);
        EXPECT_EQ(signedFetch.status(), 200u);
        EXPECT_EQ(signedFetch.body(), "hello");

        const int port = std::stoi(node.port());
        const auto tokenFetch = co_await fetched(phoneClient(false), request("/plain", node.port()),
                                                 headers(bus::BusHeader::previewBrowserToken, browserToken(port)));
        EXPECT_EQ(tokenFetch.body(), "hello");
        // A token for another port is no pass: the call meets the pairing gate unsigned.
        const auto refused = co_await outcome(phoneClient(false), "preview.fetch", request("/plain", node.port()));
        EXPECT_NE(refused, "ok");
        bus::BusRpcClient other(phone, bus::BusClientType::user, std::nullopt);
        std::string otherPort = "ok";
        try {
            co_await fetched(other, request("/plain", node.port()),
                             headers(bus::BusHeader::previewBrowserToken, browserToken(port == 1 ? 2 : port - 1)));
        } catch (const bus::BusError& error) {
            otherPort = error.detail();
        }
        EXPECT_EQ(otherPort, refused.substr(refused.find(": ") + 2));
    });
}

TEST_F(PreviewBusTest, PipesCarryTheServersBytesAndEndWithTheBusSession) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUpSignedIn(withPreview());
        publishing.setTarget(hostBus);
        const std::string subject = "device.event.user-1.phone-1.pipe";
        auto stream = co_await phone->subscribeTransient(subject);
        co_await phone->flush();
        co_await phoneClient(true).call(hostId, "preview.pipe_open", request("/plain", node.port(), "p1"),
                                        headers(bus::BusHeader::streamSubject, subject), BusSeconds(10));
        std::string bytes;
        for (;;) {
            const auto message = co_await bus::testing::nextWithin(stream);
            if (!message) throw std::runtime_error("pipe stream ended");
            if (message->header("X-Pipe-Close") == "1") {
                EXPECT_TRUE(message->payload.empty());
                break;
            }
            bytes += message->payload;
        }
        EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 OK\r\n")) << bytes;
        EXPECT_TRUE(bytes.ends_with("hello")) << bytes;
        co_await waitForLine("host response", R"("outcome":"eof")");

        // A pipe held open ends, without an end message, when the bus connection goes.
        co_await phoneClient(true).call(hostId, "preview.pipe_open", request("/hold", node.port(), "p2"),
                                        headers(bus::BusHeader::streamSubject, subject), BusSeconds(10));
        const auto first = co_await bus::testing::nextWithin(stream);
        EXPECT_FALSE(first->header("X-Pipe-Close"));
        EXPECT_EQ(pipes->openCount(), 1u);
        const auto from = lineCount();
        server.stop();
        co_await waitForLine("host response", R"("outcome":"socket_error_or_cancelled")", from);
        EXPECT_EQ(pipes->openCount(), 0u);
    });
}

}  // namespace
}  // namespace tamzil::host
