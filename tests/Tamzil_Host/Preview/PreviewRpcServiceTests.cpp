// The preview family: fetch against a real Node server, the browser-token table, and pipes end to end.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/DeviceToken.hpp"
#include "Tamzil_Host/Preview/PreviewExchangeDeadline.hpp"
#include "Tamzil_Host/Preview/PreviewRpcService.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"
#include "tests/Tamzil_Host/Terminals/RecordingPublishing.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "PreviewTestDrivenServer.hpp"
#include "PreviewTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>


namespace tamzil::host {
namespace {

using tamzil::testing::IoThread;
namespace preview = tamzil::v1::preview;

bool previewPipeEnded(const std::vector<tamzil::testing::PublishedItem>& items) {
    return std::any_of(items.begin(), items.end(), [](const auto& item) { return item.headers.contains("X-Pipe-Close"); });
}

class PreviewRpcServiceTest : public ::testing::Test {
protected:
    ~PreviewRpcServiceTest() override {
        pipes_->closeAll();
        io_.settle();
    }

    preview::PreviewResponse fetch(const std::string& path, const std::string& method = "GET",
                                   std::optional<std::string> target = {}, std::vector<std::string> lines = {}) {
        preview::PreviewRequest request;
        request.set_target(target.value_or(server_.port()));
        request.set_path(path);
        request.set_method(method);
        for (auto& line : lines) request.add_header_lines(line);
        return io_.run(service_.fetch(request));
    }
    bus::BusRequestContext pipeContext(std::optional<std::string> subject, std::string device = "phone-1") {
        bus::BusRequestContext context;
        context.event = "preview.pipe_open";
        context.streamSubject = std::move(subject);
        context.fromDevice = std::move(device);
        return context;
    }
    void pipeOpen(const std::string& id, std::string head, std::optional<std::string> subject = "device.event.user-1.phone-1.pipe") {
        preview::PreviewRequest request;
        request.set_session_id(id);
        request.set_target(server_.port());
        request.set_method(head.substr(0, head.find(' ')));
        request.set_path(head.substr(head.find(' ') + 1));
        request.add_header_lines("Host: 127.0.0.1");
        request.add_header_lines("Connection: close");
        io_.run(pipes_->pipeOpen(request.SerializeAsString(), pipeContext(std::move(subject)), "user-1"));
    }
    std::string pipeRefusal(preview::PreviewRequest request, std::optional<std::string> subject) {
        try {
            io_.run(pipes_->pipeOpen(request.SerializeAsString(), pipeContext(std::move(subject)), "user-1"));
        } catch (const BrokerError& error) {
            return error.message();
        }
        return "accepted";
    }

    tamzil::testing::PreviewNodeServer server_;
    IoThread io_;
    std::shared_ptr<platform::CapturingSystemLog> log_ = std::make_shared<platform::CapturingSystemLog>();
    RemoteLogger logger_{log_};
    tamzil::testing::RecordingPublishing publishing_;
    PreviewSessionCache cache_{std::make_shared<PreviewLocalTrust>("/nonexistent")};
    std::shared_ptr<PreviewPipeSessions> pipes_ = std::make_shared<PreviewPipeSessions>(io_.executor(), publishing_, logger_, cache_);
    tamzil::testing::TestTokenIssuer issuer_;
    tamzil::testing::CapturedIdentityLog identityLog_;
    std::shared_ptr<identity::DeviceToken> tokens_ = std::make_shared<identity::DeviceToken>(issuer_.pem(), identityLog_.log());
    PreviewRpcService service_{{&cache_, tokens_, [] { return std::string("host-1"); }, &logger_}, pipes_};
};

TEST_F(PreviewRpcServiceTest, FetchesWholeAnswersAndRefusesWithItsTexts) {
    const auto plain = fetch("", "get");
    EXPECT_EQ(plain.status(), 404u);  // "/" is not a route of the server
    EXPECT_EQ(fetch("/plain").body(), "hello");
    const auto redirect = fetch("/redirect");
    EXPECT_EQ(redirect.status(), 302u);
    EXPECT_NE(std::find(redirect.header_lines().begin(), redirect.header_lines().end(), "Location: /plain"),
              redirect.header_lines().end());
    EXPECT_EQ(fetch("/bytes/7340032").body().size(), 7340032u);
    const std::vector<std::pair<preview::PreviewResponse, std::string>> refusals{
        {fetch("/bytes/7340033"), "Response too large for the RPC preview lane (7340033 bytes; max 7340032)."},
        // Where the end is not read, the size is a bound: an endless body, a decoded one past the limit.
        {fetch("/endless"), "Response too large for the RPC preview lane (more than 7340032 bytes; max 7340032)."},
        {fetch("/bomb"), "Response too large for the RPC preview lane (more than 7340032 bytes; max 7340032)."},
        {fetch("/plain", "GET", "not valid"), "Invalid preview target (not valid)."},
        {fetch("plain"), "Invalid preview target (" + server_.port() + ")."},
        {fetch("/plain", "GET", "1"), "Couldn't reach the local server at 1. Make sure it's running. ("},
    };
    for (const auto& [response, text] : refusals) {
        EXPECT_EQ(response.status(), 502u) << text;
        EXPECT_EQ(std::vector<std::string>(response.header_lines().begin(), response.header_lines().end()),
                  std::vector<std::string>{"content-type: text/plain"});
        EXPECT_TRUE(response.body().starts_with(text)) << response.body();
    }
    const auto echoed = nlohmann::json::parse(fetch("/echo", "post", {}, {"X-Forwarded-For: 1.1.1.1", "X-Two: a", "x-two: b"}).body());
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_FALSE(echoed["headers"].contains("x-forwarded-for"));
    EXPECT_FALSE(echoed["headers"].contains("x-forwarded-proto"));
    EXPECT_EQ(echoed["headers"]["x-two"], "a, b");
}

// A body that trickles past the request's time-out (headers complete, 100,000 bytes declared, a
// few sent) is answered with the fetch's failure text, and its connection is closed.
TEST_F(PreviewRpcServiceTest, ABodyThatTricklesPastTheTimeOutIsAnsweredAndItsConnectionClosed) {
    platform::TimerClock::Hold clock;
    tamzil::testing::PreviewTestDrivenServer local;
    preview::PreviewRequest request;
    request.set_target(local.port());
    request.set_path("/page");
    request.set_method("GET");
    auto answered = boost::asio::co_spawn(io_.executor(), service_.fetch(request), boost::asio::use_future);
    ASSERT_TRUE(local.acceptRequest());
    ASSERT_TRUE(local.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\nfirst"));
    // The head has arrived once the body's wait begins; bytes keep coming, too slowly.
    ASSERT_TRUE(clock.awaitWaits(PreviewExchangeDeadline::waitName, 1));
    for (int byte = 0; byte < 3; ++byte) ASSERT_TRUE(local.send("b"));
    EXPECT_NE(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_TRUE(clock.awaitAndExpire(PreviewExchangeDeadline::waitName, 1));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto response = answered.get();
    const std::string timedOut = boost::system::error_code(boost::beast::error::timeout).message();
    EXPECT_EQ(response.status(), 502u);
    EXPECT_EQ(std::vector<std::string>(response.header_lines().begin(), response.header_lines().end()),
              std::vector<std::string>{"content-type: text/plain"});
    EXPECT_EQ(response.body(), "Couldn't reach the local server at " + local.port() + ". Make sure it's running. (" +
                                   timedOut + ")");
    // Nothing is kept open for the server's remaining bytes.
    EXPECT_TRUE(local.seesTheEnd());
}

// A body is charged to the waiting calls' byte budget as it comes: one that fits is answered
// whole with its bytes counted, one past the budget is refused with the budget's text, and
// either way all is given back.
TEST_F(PreviewRpcServiceTest, FetchBodiesAreChargedToTheWaitingBytesBudget) {
    struct Case {
        std::string path;
        bool fits;
    };
    for (const Case& each : {Case{"/bytes/500000", true}, Case{"/bytes/3000000", false}}) {
        SCOPED_TRACE(each.path);
        auto budget = std::make_shared<bus::WaitingBytesBudget>(1024 * 1024);
        preview::PreviewRequest request;
        request.set_target(server_.port());
        request.set_path(each.path);
        request.set_method("GET");
        try {
            const auto response = io_.run(service_.fetch(request, budget));
            EXPECT_TRUE(each.fits);
            EXPECT_EQ(response.body().size(), 500000u);
            EXPECT_GE(budget->highWaterBytes(), 500000u);
        } catch (const bus::BusError& error) {
            EXPECT_FALSE(each.fits);
            EXPECT_EQ(error.code(), bus::BusErrorCode::unavailable);
            EXPECT_EQ(error.detail(), bus::WaitingBytesBudget::refusalText);
        }
        EXPECT_LE(budget->highWaterBytes(), budget->limitBytes());
        EXPECT_EQ(budget->heldBytes(), 0u);
    }
}

TEST_F(PreviewRpcServiceTest, FetchesAtOnceFromAPoolOfThreads) {
    // As the bus serves them: on an executor that is no strand, run by several threads.
    boost::asio::io_context pool;
    auto work = boost::asio::make_work_guard(pool);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pool.run(); });
    std::vector<std::future<preview::PreviewResponse>> answers;
    const std::vector<std::string> paths{"/plain", "/bytes/300000", "/gzip", "/chunked"};
    for (int i = 0; i < 48; ++i) {
        preview::PreviewRequest request;
        request.set_target(server_.port());
        request.set_path(paths[i % paths.size()]);
        answers.push_back(boost::asio::co_spawn(pool, service_.fetch(request), boost::asio::use_future));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
        const auto answer = answers[i].get();
        EXPECT_EQ(answer.status(), 200u) << i;
        const auto& path = paths[i % paths.size()];
        const std::size_t size = path == "/plain" ? 5 : path == "/bytes/300000" ? 300000 : path == "/gzip" ? 1200 : 4;
        EXPECT_EQ(answer.body().size(), size) << path;
    }
    work.reset();
    for (auto& thread : threads) thread.join();
    // The pooled connections live on this loop: closed before it goes.
    cache_.sessionForRequest(PreviewLocalUrl{"http", "127.0.0.1", server_.port(), "/"})->invalidate();
}

TEST_F(PreviewRpcServiceTest, AdmitsOnlyFetchesTheBrowserTokenAllows) {
    const auto exp = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch()).count() + 3600);
    const auto token = [&](nlohmann::json change) {
        nlohmann::json claims = {{"iss", "tamzil"}, {"aud", "tamzil-device"}, {"sub", "user-1"}, {"did", "browser-1"},
                                 {"exp", exp}, {"kind", "browser"}, {"scopes", {"nats:preview"}},
                                 {"preview", {{"targetDeviceId", "host-1"}, {"ports", {3000, 4000}}}}};
        if (change.is_object()) claims.merge_patch(change);
        return issuer_.sign({{"alg", "EdDSA"}, {"typ", "JWT"}}, claims);
    };
    struct Case {
        std::string method;
        std::string target;
        std::string token;
        bool admitted;
    };
    const std::vector<Case> cases{
        {"fetch", "3000", token({}), true},
        {"fetch", "+4000", token({}), true},
        {"fetch", " 3000", token({}), false},
        {"fetch", "localhost:3000", token({}), false},
        {"fetch", "5000", token({}), false},
        {"fetch", "3000", token({{"kind", "phone"}}), false},
        {"fetch", "3000", token({{"scopes", {"nats:other"}}}), false},
        {"fetch", "3000", token({{"preview", {{"targetDeviceId", "host-2"}}}}), false},
        {"fetch", "3000", token({{"sub", "user-2"}}), false},
        {"fetch", "3000", token({{"exp", 1}}), false},
        {"fetch", "3000", "", false},
        {"pipe_open", "3000", token({}), false},
        {"pipe_send", "3000", token({}), false},
    };
    for (const auto& test : cases) {
        preview::PreviewRequest request;
        request.set_target(test.target);
        bus::BusRequestContext context;
        context.message.natsHeaders.emplace();
        (*context.message.natsHeaders)[std::string(bus::BusHeader::previewBrowserToken)] = {test.token};
        EXPECT_EQ(service_.acceptsBrowserToken(test.method, request.SerializeAsString(), context, "user-1"), test.admitted)
            << test.method << " " << test.target << " " << test.token.substr(test.token.size() > 20 ? test.token.size() - 20 : 0);
    }
    EXPECT_EQ(log_->lines("preview").size(), 1u) << ::testing::PrintToString(log_->lines("preview"));  // the expired token
    EXPECT_EQ(PreviewRpcService::browserTokenPort("-00"), 0u);
    EXPECT_EQ(PreviewRpcService::browserTokenPort("-1"), std::nullopt);
    EXPECT_EQ(PreviewRpcService::browserTokenPort("65536"), std::nullopt);
}

TEST_F(PreviewRpcServiceTest, PipesRelayTheServersBytesAndEndOnce) {
    pipeOpen("p1", "GET /plain");
    ASSERT_TRUE(publishing_.waitFor(previewPipeEnded, std::chrono::seconds(30)));
    const auto sent = publishing_.items();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        EXPECT_EQ(sent[i].subject, "device.event.user-1.phone-1.pipe");
        EXPECT_TRUE(sent[i].headers.empty());
        bytes += sent[i].payload;
    }
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 OK\r\n")) << bytes;
    EXPECT_TRUE(bytes.ends_with("hello")) << bytes;
    EXPECT_EQ(sent.back().payload, "");
    EXPECT_EQ(sent.back().headers.at("X-Pipe-Close"), "1");
}

TEST_F(PreviewRpcServiceTest, PipeCloseEndsWithoutAnEndMessage) {
    pipeOpen("p2", "GET /hold");
    preview::PreviewWsClose close;
    close.set_session_id("p2");
    auto other = pipeContext({}, "phone-2");  // another device's close does nothing
    io_.run(pipes_->pipeClose(close.SerializeAsString(), other));
    EXPECT_EQ(pipes_->openCount(), 1u);
    preview::PreviewWsFrame frame;
    frame.set_session_id("p2");
    EXPECT_THROW(io_.run(pipes_->pipeSend(frame.SerializeAsString(), other)), BrokerError);
    io_.run(pipes_->pipeClose(close.SerializeAsString(), pipeContext({})));
    io_.run(pipes_->pipeClose(close.SerializeAsString(), pipeContext({})));  // a second close is silent
    EXPECT_EQ(pipes_->openCount(), 0u);
    EXPECT_THROW(io_.run(pipes_->pipeSend(frame.SerializeAsString(), pipeContext({}))), BrokerError);
    EXPECT_FALSE(publishing_.waitFor(previewPipeEnded, std::chrono::seconds(1)));
}

TEST_F(PreviewRpcServiceTest, PipeOpenRefusesBeforeConnecting) {
    preview::PreviewRequest request;
    request.set_session_id("p3");
    request.set_target(server_.port());
    auto noId = request;
    noId.clear_session_id();
    auto badTarget = request;
    badTarget.set_target("app:99999");
    const std::vector<std::pair<std::string, std::string>> cases{
        {pipeRefusal(request, std::nullopt), "preview.pipe_open requires X-Stream-Subject"},
        {pipeRefusal(request, ""), "preview.pipe_open requires X-Stream-Subject"},
        {pipeRefusal(request, "device.event.user-2.phone-1.pipe"), "stream subject escapes the caller's device.event namespace"},
        {pipeRefusal(request, "device.event.user-1.*"), "stream subject escapes the caller's device.event namespace"},
        {pipeRefusal(noId, "device.event.user-1.phone-1.pipe"), "pipe_open missing session_id"},
        {pipeRefusal(badTarget, "device.event.user-1.phone-1.pipe"), "invalid pipe target (app:99999)"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
    EXPECT_EQ(pipes_->openCount(), 0u);
}

TEST_F(PreviewRpcServiceTest, CloseAllEndsEveryPipeSilently) {
    pipeOpen("p4", "GET /hold");
    pipeOpen("p5", "GET /hold");
    EXPECT_EQ(pipes_->openCount(), 2u);
    pipes_->closeAll();
    EXPECT_EQ(pipes_->openCount(), 0u);
    EXPECT_FALSE(publishing_.waitFor(previewPipeEnded, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace tamzil::host
