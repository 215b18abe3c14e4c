// The gateway stream client against a grpc++ gateway on loopback over TLS: hello, back-off, dispatch, start and stop.
#include "Tamzil_Host/Preview/PreviewService.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Preview/PreviewBackoffTimer.hpp"
#include "tests/support/IoThread.hpp"
#include "PreviewTestGateway.hpp"
#include "PreviewTestSupport.hpp"
#include "PreviewTestWebSocketServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

// The sanitizer's count of live heap bytes, where the program runs under one.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tamzil::host {
namespace {

using tamzil::testing::IoThread;
using tamzil::testing::PreviewTestGateway;
using PreviewClock = std::chrono::steady_clock;
using GatewayMessages = std::vector<PreviewTestGateway::ClientMessage>;

class PreviewServiceTest : public ::testing::Test {
protected:
    ~PreviewServiceTest() override {
        if (service_) service_->stop();
        io_.settle();
    }

    struct Line {
        PreviewClock::time_point at;
        std::string text;
    };

    std::shared_ptr<PreviewService> make(std::string address) {
        PreviewService::Dependencies d;
        d.executor = io_.executor();
        d.signedInUser = [this] {
            std::lock_guard lock(mutex_);
            return user_;
        };
        d.deviceToken = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return "device-token"; };
        d.hostDeviceId = "host-device";
        d.gatewayAddress = std::move(address);
        d.extraTrustAnchorPem = gateway_.authorityPem();
        d.proxy = std::make_shared<PreviewLocalProxy>(cache_, nullptr);
        d.sessions = &cache_;
        d.print = [this](const std::string& line) { note(lines_, line); };
        d.systemLog = [this](const std::string& line) { note(systemLines_, line); };
        d.changed = [this] {
            { std::lock_guard lock(mutex_); }
            changed_.notify_all();
        };
        service_ = PreviewService::create(std::move(d));
        return service_;
    }

    void note(std::vector<Line>& lines, const std::string& text) {
        std::lock_guard lock(mutex_);
        lines.push_back({PreviewClock::now(), text});
        changed_.notify_all();
    }
    bool waitForStatus(const std::string& status, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return service_->statusText() == status; });
    }
    // The lines printed so far once `count` of them begin with the prefix.
    std::vector<Line> waitForLines(const std::string& prefix, std::size_t count,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, deadline, [&] { return matching(lines_, prefix).size() >= count; });
        return lines_;
    }
    static std::vector<Line> matching(const std::vector<Line>& lines, const std::string& prefix) {
        std::vector<Line> found;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                     [&](const Line& line) { return line.text.starts_with(prefix); });
        return found;
    }
    void signIn(std::optional<std::string> user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }
    static PreviewTestGateway::ServerMessage ready() {
        PreviewTestGateway::ServerMessage message;
        message.mutable_ready();
        return message;
    }
    PreviewTestGateway::ServerMessage httpRequest(const std::string& session, const std::string& path) {
        PreviewTestGateway::ServerMessage message;
        auto& request = *message.mutable_http_request();
        request.set_session_id(session);
        request.set_method("GET");
        request.set_path(path);
        request.set_target(node_.port());
        return message;
    }
    static std::function<bool(const GatewayMessages&)> answered(const std::string& session) {
        return [session](const GatewayMessages& messages) {
            return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
                return (m.has_http_response() && m.http_response().session_id() == session &&
                        !m.http_response().response().streaming()) ||
                       (m.has_http_body_chunk() && m.http_body_chunk().session_id() == session &&
                        m.http_body_chunk().end_of_stream());
            });
        };
    }
    static std::function<bool(const GatewayMessages&)> hellos(std::size_t count) {
        return [count](const GatewayMessages& messages) {
            return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                          [](const auto& m) { return m.has_hello(); })) >= count;
        };
    }
    static std::function<bool(const GatewayMessages&)> chunkOf(const std::string& session, const std::string& data) {
        return [session, data](const GatewayMessages& messages) {
            return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
                return m.has_http_body_chunk() && m.http_body_chunk().session_id() == session &&
                       m.http_body_chunk().data() == data;
            });
        };
    }
    static std::size_t chunksOf(const GatewayMessages& messages, const std::string& session) {
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
            return m.has_http_body_chunk() && m.http_body_chunk().session_id() == session;
        }));
    }
    static std::size_t indexOfEnd(const GatewayMessages& messages, const std::string& session) {
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (answered(session)({messages[i]})) return i;
        return messages.size();
    }

    PreviewTestGateway gateway_;
    tamzil::testing::PreviewNodeServer node_;
    IoThread io_;
    PreviewSessionCache cache_{std::make_shared<PreviewLocalTrust>("/nonexistent")};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> user_ = "u1";
    std::vector<Line> lines_;
    std::vector<Line> systemLines_;
    std::shared_ptr<PreviewService> service_;
};

TEST_F(PreviewServiceTest, SaysHelloWithBearerThenServesRequestsConcurrently) {
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(waitForStatus("hello sent"));
    ASSERT_TRUE(gateway_.waitFor([](const GatewayMessages& m) { return !m.empty(); }));
    PreviewTestGateway::ClientMessage hello;
    hello.mutable_hello()->set_user_id("u1");
    hello.mutable_hello()->set_device_id("host-device");
    EXPECT_EQ(gateway_.received().front().SerializeAsString(), hello.SerializeAsString());
    EXPECT_EQ(gateway_.authorizations(), std::vector<std::string>{"Bearer device-token"});
    const auto lines = waitForLines("[Preview] hello sent", 1);
    EXPECT_EQ(lines.front().text, "[Preview] connecting to " + gateway_.address() +
                                      " plaintext=false device=host-device user=u1");

    gateway_.send(ready());
    ASSERT_TRUE(waitForStatus("ready"));
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(systemLines_.size(), 1u);
        EXPECT_EQ(systemLines_.front().text, "[Preview] gateway ready");
    }
    // A start while connected changes nothing.
    service->start();
    // The event stream stays open until the test tells the server to end it; the plain
    // answer is served meanwhile, not after it.
    gateway_.send(httpRequest("slow", "/events-told"));
    ASSERT_TRUE(gateway_.waitFor(chunkOf("slow", "data: one\n\n")));
    gateway_.send(httpRequest("quick", "/plain"));
    ASSERT_TRUE(gateway_.waitFor(answered("quick")));
    EXPECT_FALSE(answered("slow")(gateway_.received()));
    node_.tell("next");
    ASSERT_TRUE(gateway_.waitFor(answered("slow")));
    const auto received = gateway_.received();
    EXPECT_LT(indexOfEnd(received, "quick"), indexOfEnd(received, "slow"));
    EXPECT_TRUE(chunkOf("slow", "data: two\n\n")(received));
    EXPECT_EQ(gateway_.calls(), 1);
    EXPECT_EQ(service->statusText(), "ready");
}

TEST_F(PreviewServiceTest, EventsReachTheGatewayAsTheyAreWritten) {
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(gateway_.waitFor(hellos(1)));
    gateway_.send(httpRequest("sse", "/events-open"));
    for (int event = 1; event <= 3; ++event) {
        ASSERT_EQ(node_.nextLine(), "event " + std::to_string(event));
        // The answer stays open and the server writes nothing more until told: each event
        // travels on its own, without waiting for more of the body.
        EXPECT_TRUE(gateway_.waitFor(chunkOf("sse", "data: " + std::to_string(event) + "\n\n"), std::chrono::seconds(30)))
            << event;
        if (event < 3) node_.tell("next");
    }
    EXPECT_FALSE(answered("sse")(gateway_.received()));
}

TEST_F(PreviewServiceTest, RelaysEndWithTheirStream) {
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(gateway_.waitFor(hellos(1)));
    gateway_.send(httpRequest("beat", "/heartbeat"));
    ASSERT_TRUE(gateway_.waitFor([](const GatewayMessages& m) { return chunksOf(m, "beat") >= 2; }));
    // The gateway ends the stream; the host reconnects, and the relay of the old stream ends.
    gateway_.endStream();
    EXPECT_EQ(node_.nextLine(std::chrono::seconds(30)), "heartbeat closed");
    EXPECT_TRUE(gateway_.waitFor(hellos(2)));
}

TEST_F(PreviewServiceTest, ARelayStillWaitingForItsHeadEndsWithItsStream) {
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(gateway_.waitFor(hellos(1)));
    gateway_.send(httpRequest("quiet", "/silent"));
    ASSERT_EQ(node_.nextLine(std::chrono::seconds(30)), "silent asked");
    // The local server never answers: only the stream's end can let its connection go, long
    // before the idle limit would.
    gateway_.endStream();
    EXPECT_EQ(node_.nextLine(std::chrono::seconds(30)), "silent closed");
    ASSERT_TRUE(gateway_.waitFor(hellos(2), std::chrono::seconds(30)));
    gateway_.send(httpRequest("after", "/plain"));
    ASSERT_TRUE(gateway_.waitFor(answered("after"), std::chrono::seconds(30)));
    // The relay ended without a word: neither stream heard of the request again.
    const auto received = gateway_.received();
    EXPECT_FALSE(answered("quiet")(received));
    EXPECT_EQ(chunksOf(received, "quiet"), 0u);
}

TEST_F(PreviewServiceTest, WebSocketsEndWithTheirStream) {
    tamzil::testing::PreviewTestWebSocketServer local;
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(gateway_.waitFor(hellos(1)));
    PreviewTestGateway::ServerMessage open;
    open.mutable_ws_open()->set_session_id("w1");
    open.mutable_ws_open()->set_target(local.port());
    gateway_.send(open);
    ASSERT_TRUE(gateway_.waitFor([](const GatewayMessages& m) {
        return std::any_of(m.begin(), m.end(), [](const auto& x) { return x.has_ws_open_ack(); });
    }));
    ASSERT_TRUE(local.waitFor([&] { return local.upgrades.size() == 1; }));
    // The gateway drops the stream; the host reconnects on a new one that never opened "w1".
    gateway_.endStream();
    ASSERT_TRUE(local.waitFor([&] { return local.closes.size() == 1; }, std::chrono::seconds(30)));
    {
        std::lock_guard lock(local.mutex());
        EXPECT_EQ(local.closes[0].code, 1001u);
    }
    ASSERT_TRUE(gateway_.waitFor(hellos(2), std::chrono::seconds(30)));
    EXPECT_EQ(service->openWebSockets(), 0u);
    // A frame for "w1" on the new stream belongs to no session there: it reaches no local socket.
    PreviewTestGateway::ServerMessage late;
    late.mutable_ws_frame()->set_session_id("w1");
    late.mutable_ws_frame()->set_type(tamzil::v1::preview::WS_FRAME_TYPE_TEXT);
    late.mutable_ws_frame()->set_data("late");
    gateway_.send(late);
    // Nothing of "w1" went out after its open was acknowledged: not its close, not on the new stream.
    gateway_.send(httpRequest("after", "/plain"));
    ASSERT_TRUE(gateway_.waitFor(answered("after"), std::chrono::seconds(30)));
    const auto received = gateway_.received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const auto& m) { return m.has_ws_close() || m.has_ws_frame(); }),
              0);
    std::lock_guard lock(local.mutex());
    EXPECT_TRUE(local.received.empty());
}

TEST_F(PreviewServiceTest, ACompressionBombLeavesTheStreamAndTheHostsMemoryAlone) {
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(gateway_.waitFor(hellos(1)));
    gateway_.dropChunkBytes();
    // The sanitizer's live heap, sampled while the answers travel.
    std::atomic<bool> sampling{true};
    const auto live = [] { return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0; };
    const auto before = live();
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max<std::size_t>(peak, live());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Once by the streaming road (its declared length is the coded one), once as a static asset.
    gateway_.send(httpRequest("bomb", "/bomb"));
    gateway_.send(httpRequest("static-bomb", "/bomb.wasm"));
    const bool bothEnded = gateway_.waitFor(
        [](const GatewayMessages& m) { return answered("bomb")(m) && answered("static-bomb")(m); }, std::chrono::seconds(30));
    sampling = false;
    sampler.join();
    ASSERT_TRUE(bothEnded);
    EXPECT_EQ(gateway_.droppedChunkBytes(), 2u * 72 * 1024 * 1024);
    EXPECT_LT(peak - before, std::size_t{32} * 1024 * 1024);
    // The same stream serves the next preview.
    gateway_.send(httpRequest("after", "/plain"));
    EXPECT_TRUE(gateway_.waitFor(answered("after")));
    EXPECT_EQ(gateway_.calls(), 1);
}

TEST_F(PreviewServiceTest, BacksOffDoublingUntilReadyResetsTheDelay) {
    gateway_.refuseNext(3);
    auto service = make(gateway_.address());
    service->start();
    // Refused calls read nothing: the first hello the gateway keeps is the fourth attempt's.
    ASSERT_TRUE(gateway_.waitFor(hellos(1), std::chrono::seconds(30)));
    ASSERT_TRUE(waitForStatus("hello sent"));
    EXPECT_EQ(service->nextBackoffMs(), 4000);
    const auto lines = waitForLines("[Preview] connecting to ", 4);
    const auto errors = matching(lines, "[Preview] error: ");
    const auto attempts = matching(lines, "[Preview] connecting to ");
    ASSERT_EQ(errors.size(), 3u);
    ASSERT_EQ(attempts.size(), 4u);
    const std::vector<int> delays{500, 1000, 2000};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        EXPECT_EQ(errors[i].text, "[Preview] error: UNAVAILABLE: refused by the test gateway; reconnecting in " +
                                      std::to_string(delays[i]) + "ms");
        EXPECT_GE(attempts[i + 1].at - errors[i].at, std::chrono::milliseconds(delays[i] - 20)) << i;
    }
    EXPECT_EQ(service->lastError(), "UNAVAILABLE: refused by the test gateway");

    gateway_.send(ready());
    ASSERT_TRUE(waitForStatus("ready"));
    EXPECT_EQ(service->nextBackoffMs(), 500);
    gateway_.endStream();
    ASSERT_TRUE(gateway_.waitFor(hellos(2)));
    const auto later = waitForLines("[Preview] connecting to ", 5);
    const auto ended = matching(later, "[Preview] stream ended; will reconnect");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_GE(matching(later, "[Preview] connecting to ").back().at - ended.front().at, std::chrono::milliseconds(480));
    EXPECT_EQ(service->nextBackoffMs(), 1000);
}

TEST_F(PreviewServiceTest, StartDuringTheWaitReconnectsAtOnceWithoutDoubling) {
    using namespace std::chrono_literals;
    // The back-off waits stand still until stepped, so the start lands inside the second one.
    platform::TimerClock::Hold hold;
    const std::string backOff = PreviewBackoffTimer::waitName;
    gateway_.refuseNext(100);
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(hold.awaitAndExpire(backOff, 1));
    ASSERT_TRUE(hold.awaitWaits(backOff, 2));
    ASSERT_TRUE(waitForStatus("error: UNAVAILABLE: refused by the test gateway; reconnecting\u2026"));
    service->start();
    ASSERT_TRUE(hold.awaitWaits(backOff, 3));
    service->stop();
    ASSERT_TRUE(waitForStatus("disconnected"));

    // The first wait ran out and doubled the delay; the one the start cut short did not.
    std::vector<platform::TimerClock::duration> lengths;
    for (const auto& wait : hold.waits())
        if (wait.name == backOff) lengths.push_back(wait.length);
    EXPECT_EQ(lengths, (std::vector<platform::TimerClock::duration>{500ms, 1000ms, 1000ms}));
    const auto errors = matching(waitForLines("[Preview] error: ", 3), "[Preview] error: ");
    ASSERT_EQ(errors.size(), 3u);
    const std::vector<std::string> announced{"500ms", "1000ms", "1000ms"};
    for (std::size_t i = 0; i < announced.size(); ++i)
        EXPECT_TRUE(errors[i].text.ends_with("reconnecting in " + announced[i])) << errors[i].text;
    EXPECT_EQ(gateway_.calls(), 3);
    EXPECT_EQ(service->nextBackoffMs(), 1000);
}

TEST_F(PreviewServiceTest, StopThenStartKeepsTheNewStreamWorking) {
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(waitForStatus("hello sent"));
    service->stop();
    service->start();
    ASSERT_TRUE(gateway_.waitForCalls(2));
    ASSERT_TRUE(gateway_.waitFor([](const GatewayMessages& m) { return m.size() >= 2 && m[1].has_hello(); }));
    ASSERT_TRUE(waitForLines("[Preview] cancelled", 1).size() > 0);
    gateway_.send(ready());
    ASSERT_TRUE(waitForStatus("ready"));
    // The old loop's end left the new loop's writer in place.
    gateway_.send(httpRequest("after", "/plain"));
    EXPECT_TRUE(gateway_.waitFor(answered("after")));
}

TEST_F(PreviewServiceTest, StopClosesOpenWebSocketsWithGoingAway) {
    tamzil::testing::PreviewTestWebSocketServer local;
    auto service = make(gateway_.address());
    service->start();
    ASSERT_TRUE(gateway_.waitFor(hellos(1)));
    for (const auto* id : {"w1", "w2"}) {
        PreviewTestGateway::ServerMessage open;
        open.mutable_ws_open()->set_session_id(id);
        open.mutable_ws_open()->set_target(local.port());
        gateway_.send(open);
    }
    ASSERT_TRUE(gateway_.waitFor([](const GatewayMessages& m) {
        return std::count_if(m.begin(), m.end(), [](const auto& x) { return x.has_ws_open_ack(); }) == 2;
    }));
    ASSERT_TRUE(local.waitFor([&] { return local.upgrades.size() == 2; }));
    EXPECT_EQ(service->openWebSockets(), 2u);
    service->stop();
    ASSERT_TRUE(local.waitFor([&] { return local.closes.size() == 2; }));
    EXPECT_EQ(local.closes[0].code, 1001u);
    EXPECT_EQ(local.closes[1].code, 1001u);
    EXPECT_EQ(service->openWebSockets(), 0u);
    EXPECT_EQ(service->statusText(), "disconnected");
    // A later start connects afresh with the first delay.
    service->start();
    ASSERT_TRUE(waitForStatus("hello sent"));
    EXPECT_EQ(service->nextBackoffMs(), 500);
}

TEST_F(PreviewServiceTest, StartsOnlyForASignedInUserWithAnId) {
    struct Case {
        std::optional<std::string> user;
        std::string status;
    };
    for (const auto& test : {Case{std::nullopt, "not signed in"}, Case{std::string(), "no user uid"}}) {
        signIn(test.user);
        auto service = make(gateway_.address());
        service->start();
        EXPECT_TRUE(waitForStatus(test.status)) << test.status;
        service->stop();
        ASSERT_TRUE(waitForStatus("disconnected"));
    }
    EXPECT_EQ(gateway_.calls(), 0);
    signIn("u1");
    service_->start();
    EXPECT_TRUE(gateway_.waitFor(hellos(1)));
    EXPECT_EQ(gateway_.calls(), 1);
}

TEST(PreviewGatewaySettingsTest, ParsesHostAndOptionalPort) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
        unsigned port;
    };
    const std::vector<Case> cases{
        {"gateway.example.com", "gateway.example.com", 50051},
        {"gateway.example.com:443", "gateway.example.com", 443},
        {"127.0.0.1:9000", "127.0.0.1", 9000},
        {"[::1]:7000", "[::1]", 7000},
        {"[::1]", "[::1]", 50051},
        {"", std::nullopt, 0},
        {"host:", std::nullopt, 0},
        {"host:0", std::nullopt, 0},
        {"host:65536", std::nullopt, 0},
        {"host:12x", std::nullopt, 0},
        {"a b:1", std::nullopt, 0},
    };
    for (const auto& test : cases) {
        const auto parsed = PreviewGatewaySettings::parse(test.text);
        ASSERT_EQ(parsed.has_value(), test.host.has_value()) << test.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, *test.host) << test.text;
        EXPECT_EQ(parsed->port, test.port) << test.text;
    }
}

}  // namespace
}  // namespace tamzil::host
