// The loopback fetch's one time-out over a whole call: every redirect hop and the last body; its TLS trust.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Terminals/LoopbackFetch.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/DrivenHttpServer.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::host {
namespace {

using tamzil::testing::DrivenConnection;
using tamzil::testing::DrivenHttpServer;

std::size_t waitsOfTheLimit(const platform::TimerClock::Hold& clock) {
    const auto waits = clock.waits();
    return static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [](const auto& wait) {
        return wait.name == LoopbackFetch::waitName;
    }));
}

// Three redirects answered, then a body that trickles: the one limit set as the call began ends
// it, with the time-out's text, and the last connection is closed.
TEST(LoopbackFetchTimeOut, RedirectsAndATricklingBodyShareOneLimit) {
    platform::TimerClock::Hold clock;
    tamzil::testing::IoThread io;
    DrivenHttpServer server;
    const auto url = LoopbackUrl::parse("http://127.0.0.1:" + server.port() + "/0");
    ASSERT_TRUE(url);
    auto answered = boost::asio::co_spawn(io.executor(), LoopbackFetch::fetch(*url, "GET", {}), boost::asio::use_future);
    ASSERT_TRUE(clock.awaitWaits(LoopbackFetch::waitName, 1));

    std::vector<std::unique_ptr<DrivenConnection>> hops;
    for (int hop = 1; hop <= 3; ++hop) {
        hops.push_back(server.accept());
        ASSERT_TRUE(hops.back());
        ASSERT_TRUE(hops.back()->send("HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(hop) +
                                      "\r\nContent-Length: 0\r\n\r\n"));
    }
    auto last = server.accept();
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst"));
    for (int byte = 0; byte < 3; ++byte) ASSERT_TRUE(last->send("b"));
    EXPECT_NE(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The hops set no limits of their own.
    EXPECT_EQ(waitsOfTheLimit(clock), 1u);

    ASSERT_TRUE(clock.awaitAndExpire(LoopbackFetch::waitName, 1));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    try {
        answered.get();
        ADD_FAILURE() << "answered past its limit";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "timed out");
    }
    EXPECT_TRUE(last->seesTheEnd());
}

// A home whose development authority ("~/.portless/ca.pem") signed one server and not another.
class LoopbackFetchTls : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        std::filesystem::create_directories(home_.path() / ".portless");
        std::ofstream(home_.path() / ".portless" / "ca.pem") << trusted_.certificate();
        trusted_.answer("/ping", {200, "pong"});
        stranger_.answer("/ping", {200, "pong"});
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    static LoopbackUrl urlOf(const std::string& text) {
        auto url = LoopbackUrl::parse(text);
        EXPECT_TRUE(url) << text;
        return url.value_or(LoopbackUrl{});
    }

    tamzil::testing::TemporaryDirectory home_;
    std::optional<std::string> savedHome_;
    tamzil::testing::LocalHttpsServer trusted_;
    tamzil::testing::LocalHttpsServer stranger_;
    tamzil::testing::IoThread io_;
};

// The authority's file and the system's roots are read off the loop: the loop's disk check
// fails the case otherwise, by the file's read or by the handshake's look-up of a stranger.
TEST_F(LoopbackFetchTls, TrustsTheDevelopmentAuthorityAndRefusesAStranger) {
    const auto answered = io_.run(LoopbackFetch::fetch(urlOf(trusted_.url("/ping")), "GET", {}));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "pong");
    EXPECT_THROW(io_.run(LoopbackFetch::fetch(urlOf(stranger_.url("/ping")), "GET", {})), std::runtime_error);
    EXPECT_EQ(stranger_.requests("/ping"), 0);
}

}  // namespace
}  // namespace tamzil::host
