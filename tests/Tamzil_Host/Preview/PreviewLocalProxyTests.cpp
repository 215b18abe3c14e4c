// The gateway's HTTP requests relayed to a real Node development server.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Preview/PreviewExchangeDeadline.hpp"
#include "Tamzil_Host/Preview/PreviewLocalProxy.hpp"
#include "Tamzil_Host/Preview/PreviewLocalSession.hpp"
#include "tests/support/IoThread.hpp"
#include "PreviewAnswer.hpp"
#include "PreviewTestDrivenServer.hpp"
#include "PreviewTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>

#include <strings.h>

#include <future>

namespace tamzil::host {
namespace {

using tamzil::testing::IoThread;
using tamzil::testing::PreviewAnswer;
namespace preview = tamzil::v1::preview;

class PreviewLocalProxyTest : public ::testing::Test {
protected:
    PreviewAnswer ask(const std::string& method, const std::string& path, std::vector<std::string> lines = {},
                      std::string body = {}, std::optional<std::string> target = {}) {
        tamzil::testing::PreviewRecordedStream stream(io_);
        preview::PreviewRequest request;
        request.set_session_id("sid");
        request.set_method(method);
        request.set_path(path);
        request.set_target(target.value_or(server_.port()));
        for (auto& line : lines) request.add_header_lines(line);
        request.set_body(body);
        io_.run(proxy_.handleHttpRequest(request, stream.writer));
        return PreviewAnswer::gather(stream.sink->messages());
    }
    static std::vector<std::size_t> sizes(std::initializer_list<std::size_t> list) { return list; }

    tamzil::testing::PreviewNodeServer server_;
    IoThread io_;
    PreviewSessionCache cache_{std::make_shared<PreviewLocalTrust>("/nonexistent")};
    PreviewLocalProxy proxy_{cache_, nullptr};
};

TEST_F(PreviewLocalProxyTest, FramesAnswersByKindAndSize) {
    struct Case {
        std::string method;
        std::string path;
        bool streaming;
        std::vector<std::size_t> chunks;
        std::size_t bodySize;
    };
    const std::vector<Case> cases{
        {"GET", "/bytes/1048576.js", false, {}, 1048576},            // static, whole
        {"GET", "/bytes/1048577.js", true, {524288, 524288, 1, 0}, 1048577},  // static, chunked after the head
        {"HEAD", "/bytes/1048577.js", false, {}, 0},
        {"GET", "/bytes/1048576", false, {}, 1048576},               // declared length at the limit: whole
        {"GET", "/bytes/1048577", true, {524288, 524288, 1}, 1048577},  // streamed: the last bytes ride the end chunk
        {"GET", "/bytes/10?framing=chunked", true, {10}, 10},
        {"GET", "/bytes/10?framing=close", true, {10}, 10},            // no length
        {"HEAD", "/bytes/5", false, {}, 0},
        {"GET", "/no-content", false, {}, 0},
        {"GET", "/not-modified", false, {}, 0},
    };
    for (const auto& test : cases) {
        const auto answer = ask(test.method, test.path);
        EXPECT_EQ(answer.status, test.path == "/no-content" ? 204u : test.path == "/not-modified" ? 304u : 200u) << test.path;
        EXPECT_EQ(answer.streaming, test.streaming) << test.method << " " << test.path;
        EXPECT_EQ(answer.body.size(), test.bodySize) << test.method << " " << test.path;
        if (test.streaming) {
            EXPECT_TRUE(answer.ended) << test.path;
        }
        if (!test.chunks.empty() || test.streaming) {
            auto got = answer.chunkSizes();
            // Data may come in more pieces than the server wrote; compare the totals and the end.
            if (test.path.find("framing") != std::string::npos) {
                std::size_t total = 0;
                for (auto size : got) total += size;
                EXPECT_EQ(total, test.bodySize);
            } else {
                EXPECT_EQ(got, test.chunks) << test.path;
            }
        }
    }
}

TEST_F(PreviewLocalProxyTest, DeliversEachEventAsItsOwnChunk) {
    const auto answer = ask("GET", "/events");
    EXPECT_TRUE(answer.streaming);
    ASSERT_GE(answer.chunks.size(), 2u);
    EXPECT_EQ(answer.chunks[0], "data: one\n\n");
    EXPECT_EQ(answer.chunks[1], "data: two\n\n");
    EXPECT_EQ(answer.line("Content-Type"), "text/event-stream");
}

TEST_F(PreviewLocalProxyTest, ForwardsHeadersMethodAndBody) {
    const auto answer = ask("post", "/echo?x=1", {"Host: phone.example", "Cookie: a=1", "Cookie: b=2", "X-Forwarded-For: 9.9.9.9",
                                                 "Accept-Encoding: br"},
                            "payload");
    ASSERT_EQ(answer.status, 200u);
    const auto echoed = nlohmann::json::parse(answer.body);
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_EQ(echoed["url"], "/echo?x=1");
    EXPECT_EQ(echoed["body"], "payload");
    EXPECT_EQ(echoed["headers"]["cookie"], "a=1; b=2");
    EXPECT_EQ(echoed["headers"]["x-forwarded-host"], "phone.example");
    EXPECT_EQ(echoed["headers"]["x-forwarded-proto"], "https");
    EXPECT_EQ(echoed["headers"]["accept-encoding"], "gzip, deflate");
    EXPECT_FALSE(echoed["headers"].contains("x-forwarded-for"));
    EXPECT_EQ(echoed["headers"]["host"], "127.0.0.1:" + server_.port());
}

TEST_F(PreviewLocalProxyTest, RelaysDecodedBodiesAndRedirectsUnfollowed) {
    const auto zipped = ask("GET", "/gzip");
    EXPECT_EQ(zipped.body, [] {
        std::string text;
        for (int i = 0; i < 100; ++i) text += "zipped text ";
        return text;
    }());
    EXPECT_FALSE(zipped.line("Content-Encoding"));
    EXPECT_EQ(ask("GET", "/deflate").body, "deflated");
    std::string raw;
    for (int i = 0; i < 50; ++i) raw += "raw deflated text ";
    EXPECT_EQ(ask("GET", "/raw-deflate-split").body, raw);
    const auto redirect = ask("GET", "/redirect");
    EXPECT_EQ(redirect.status, 302u);
    EXPECT_EQ(redirect.line("Location"), "/plain");
}

TEST_F(PreviewLocalProxyTest, DecodesTheLastBytesOfEveryCodingPastAWholePiece) {
    // The bytes past the first full piece wait inside zlib once the raw coding's last byte is taken.
    const auto size = PreviewLocalExchange::pieceBytes + 10;
    std::string expected;
    while (expected.size() < size) expected += "raw deflated text ";
    expected.resize(size);
    for (const std::string coding : {"gzip", "deflate", "raw"}) {
        const auto answer = ask("GET", "/coded/" + coding + "/" + std::to_string(size));
        EXPECT_EQ(answer.status, 200u) << coding;
        EXPECT_TRUE(answer.ended) << coding;
        EXPECT_EQ(answer.body.size(), size) << coding;
        EXPECT_TRUE(answer.body == expected) << coding;
    }
}

TEST_F(PreviewLocalProxyTest, TakesInterimAnswersUpToTheBoundAndRefusesMore) {
    struct Case {
        int interim;
        unsigned status;
        std::string body;
    };
    constexpr int most = PreviewLocalSession::mostInterimAnswers;
    const std::vector<Case> cases{
        {most, 200, "ok"},
        {most + 1, 502, "Couldn't reach the local server at "},
    };
    for (const auto& test : cases) {
        const auto answer = ask("GET", "/interim/" + std::to_string(test.interim));
        EXPECT_EQ(answer.status, test.status) << test.interim;
        EXPECT_TRUE(answer.body.starts_with(test.body)) << answer.body;
        if (test.status != 502) continue;
        EXPECT_EQ(answer.line("x-tamzil-gateway-error"), "Local server unreachable");
        EXPECT_NE(answer.body.find("more than " + std::to_string(most) + " interim answers"), std::string::npos) << answer.body;
    }
}

TEST_F(PreviewLocalProxyTest, AnAnswerBelongsToItsRequest) {
    // Each case is followed by a request that must get its own answer on the connection the first left.
    const auto hinted = ask("GET", "/early-hints");
    EXPECT_EQ(hinted.status, 200u);
    EXPECT_TRUE(hinted.body.starts_with("hinted on socket ")) << hinted.body;
    const auto socket = hinted.body.substr(std::string("hinted on ").size());
    EXPECT_EQ(ask("GET", "/socket").body, socket);  // the same connection, its own answer

    const auto expecting = ask("POST", "/echo", {"Expect: 100-continue"}, "payload");
    ASSERT_EQ(expecting.status, 200u);
    const auto echoed = nlohmann::json::parse(expecting.body);
    EXPECT_EQ(echoed["body"], "payload");
    EXPECT_FALSE(echoed["headers"].contains("expect"));
    EXPECT_EQ(ask("GET", "/socket").body, socket);

    const auto first = ask("GET", "/extra");
    EXPECT_EQ(first.body, "first");
    const auto next = ask("GET", "/socket");
    EXPECT_TRUE(next.body.starts_with("socket ")) << next.body;  // not the unasked "extra"
}

TEST_F(PreviewLocalProxyTest, ARequestReachesTheServerOnce) {
    EXPECT_EQ(ask("GET", "/plain").body, "hello");  // leaves a pooled connection
    // The server takes the POST on that connection and drops it without an answer.
    const auto posted = ask("POST", "/post-once", {}, "form");
    EXPECT_EQ(posted.status, 502u);
    EXPECT_EQ(posted.line("x-tamzil-gateway-error"), "Local server unreachable");
    EXPECT_EQ(ask("GET", "/posts").body, "1");
}

TEST_F(PreviewLocalProxyTest, AnswersEveryFailureWithItsGatewayError) {
    struct Case {
        std::string path;
        std::string target;
        unsigned status;
        std::string code;
        std::string text;
    };
    const std::vector<Case> cases{
        {"/plain", "my app", 502, "Invalid target", "The preview was registered with an invalid target (my app)."},
        {"/has space", "", 502, "Invalid path", "Couldn't construct a URL for the local server."},
        {"nohead", "", 502, "Invalid path", "Couldn't construct a URL for the local server."},
        {"/plain", "1", 502, "Local server unreachable", "Couldn't reach the local server at 1. Make sure it's running and listening. ("},
        {"/broken", "", 502, "Local server disconnected", "The local server closed the connection before the response completed: "},
    };
    for (const auto& test : cases) {
        const auto answer = ask("GET", test.path, {}, {}, test.target.empty() ? std::nullopt : std::optional(test.target));
        EXPECT_EQ(answer.status, test.status) << test.path;
        EXPECT_FALSE(answer.streaming);
        EXPECT_EQ(answer.line("x-tamzil-gateway-error"), test.code) << test.path;
        EXPECT_TRUE(answer.body.starts_with(test.text)) << answer.body;
    }
}

// A body read whole that trickles past the request's time-out (headers complete, 100,000 bytes
// declared, a few sent) is answered as a failed read of that road, and its connection is closed.
TEST_F(PreviewLocalProxyTest, ABufferedBodyThatTricklesPastTheTimeOutIsAnsweredAndItsConnectionClosed) {
    struct Case {
        std::string path;
        std::string code;
        std::string text;
    };
    const std::string timedOut = boost::system::error_code(boost::beast::error::timeout).message();
    for (const Case& test : {Case{"/page", "Local server disconnected",
                                  "The local server closed the connection before the response completed: " + timedOut},
                             Case{"/app.js", "Local server unreachable", "Make sure it's running and listening. (" + timedOut + ")"}}) {
        SCOPED_TRACE(test.path);
        platform::TimerClock::Hold clock;
        tamzil::testing::PreviewTestDrivenServer local;
        tamzil::testing::PreviewRecordedStream stream(io_);
        preview::PreviewRequest request;
        request.set_session_id("sid");
        request.set_method("GET");
        request.set_path(test.path);
        request.set_target(local.port());
        auto answered = boost::asio::co_spawn(io_.executor(), proxy_.handleHttpRequest(request, stream.writer),
                                              boost::asio::use_future);
        ASSERT_TRUE(local.acceptRequest());
        ASSERT_TRUE(local.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\nfirst"));
        // The head has arrived once the body's wait begins; bytes keep coming, too slowly.
        ASSERT_TRUE(clock.awaitWaits(PreviewExchangeDeadline::waitName, 1));
        for (int byte = 0; byte < 3; ++byte) ASSERT_TRUE(local.send("b"));
        EXPECT_NE(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        ASSERT_TRUE(clock.awaitAndExpire(PreviewExchangeDeadline::waitName, 1));
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        answered.get();
        const auto answer = PreviewAnswer::gather(stream.sink->messages());
        EXPECT_EQ(answer.status, 502u);
        EXPECT_FALSE(answer.streaming);
        EXPECT_EQ(answer.lines, (std::vector<std::string>{"content-type: text/plain", "x-tamzil-gateway-error: " + test.code}));
        EXPECT_TRUE(answer.body.ends_with(test.text)) << answer.body;
        // Nothing is kept open for the server's remaining bytes.
        EXPECT_TRUE(local.seesTheEnd());
    }
}

TEST_F(PreviewLocalProxyTest, EndsABrokenStreamWithAnEndChunk) {
    ::testing::internal::CaptureStdout();
    const auto answer = ask("GET", "/stream-broken");
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer.streaming);
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.body, "early");
    EXPECT_TRUE(printed.starts_with("[Preview] upstream stream broke for sid: ")) << printed;
}

TEST(PreviewLocalProxyRules, TellsStaticAssetsAndStreamedAnswers) {
    const auto request = [](std::string method, std::string path, std::string body = {}) {
        preview::PreviewRequest request;
        request.set_method(method);
        request.set_path(path);
        request.set_body(body);
        return request;
    };
    EXPECT_TRUE(PreviewLocalProxy::isStaticAssetRequest(request("GET", "/app/Main.JS?v=1")));
    EXPECT_TRUE(PreviewLocalProxy::isStaticAssetRequest(request("", "/assets/woff2")));
    EXPECT_TRUE(PreviewLocalProxy::isStaticAssetRequest(request("head", "/_next/static/chunk")));
    EXPECT_TRUE(PreviewLocalProxy::isStaticAssetRequest(request("GET", "/_next/image")));
    EXPECT_TRUE(PreviewLocalProxy::isStaticAssetRequest(request("GET", "/x%2Ecss")));
    EXPECT_FALSE(PreviewLocalProxy::isStaticAssetRequest(request("POST", "/app/main.js")));
    EXPECT_FALSE(PreviewLocalProxy::isStaticAssetRequest(request("GET", "/app/main.js", "body")));
    EXPECT_FALSE(PreviewLocalProxy::isStaticAssetRequest(request("GET", "/")));
    EXPECT_FALSE(PreviewLocalProxy::isStaticAssetRequest(request("GET", "/page.html")));

    namespace http = boost::beast::http;
    struct Case {
        unsigned status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string method;
        bool streams;
    };
    const std::vector<Case> cases{
        {200, {{"Content-Length", "1048576"}}, "GET", false},
        {200, {{"Content-Length", "1048577"}}, "GET", true},
        {200, {}, "GET", true},
        {200, {{"Transfer-Encoding", "Chunked"}, {"Content-Length", "3"}}, "GET", true},
        {200, {{"Content-Length", " 5 "}}, "GET", false},
        {200, {{"Content-Length", ""}}, "GET", false},
        {200, {{"Content-Type", "Text/Event-Stream; charset=utf-8"}, {"Content-Length", "3"}}, "GET", true},
        {200, {}, "HEAD", false},
        {204, {}, "GET", false},
        {304, {}, "GET", false},
    };
    for (const auto& test : cases) {
        http::response_header<> head;
        head.result(test.status);
        for (const auto& [name, value] : test.fields) head.insert(name, value);
        EXPECT_EQ(PreviewLocalProxy::shouldStream(&head, test.method), test.streams) << test.status;
    }
    EXPECT_FALSE(PreviewLocalProxy::shouldStream(nullptr, "GET"));
}

}  // namespace
}  // namespace tamzil::host
