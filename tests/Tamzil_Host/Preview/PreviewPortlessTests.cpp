// A bare development name reaches the portless HTTPS proxy, trusted through "~/.portless/ca.pem" only; its files hung hold up no one else.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewLocalProxy.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "TamzilBus/BusError.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "PreviewAnswer.hpp"
#include "PreviewTestDrivenServer.hpp"
#include "PreviewTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

namespace tamzil::host {
namespace {

namespace preview = tamzil::v1::preview;

class PreviewPortlessTest : public ::testing::Test {
protected:
    PreviewPortlessTest() {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        std::filesystem::create_directories(home_.path() / ".portless");
        const auto url = server_.url("");
        std::ofstream(home_.path() / ".portless" / "proxy.port") << url.substr(url.rfind(':') + 1);
        server_.answer("/page", {200, "secure page"});
    }
    ~PreviewPortlessTest() override {
        io_.settle();
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    tamzil::testing::PreviewAnswer ask(const std::string& target) {
        PreviewSessionCache cache(std::make_shared<PreviewLocalTrust>(PreviewLocalTrust::defaultAuthorityFile()));
        PreviewLocalProxy proxy(cache, nullptr);
        tamzil::testing::PreviewRecordedStream stream(io_);
        preview::PreviewRequest request;
        request.set_session_id("portless");
        request.set_method("GET");
        request.set_path("/page");
        request.set_target(target);
        io_.run(proxy.handleHttpRequest(request, stream.writer));
        return tamzil::testing::PreviewAnswer::gather(stream.sink->messages());
    }

    std::optional<std::string> savedHome_;
    tamzil::testing::TemporaryDirectory home_;
    tamzil::testing::LocalHttpsServer server_{"DNS:app.localhost"};
    tamzil::testing::IoThread io_;
};

TEST_F(PreviewPortlessTest, ReachesTheProxyOverHttpsOnlyWithTheLocalAuthority) {
    // Without the authority file the server's certificate is not trusted.
    const auto untrusted = ask("app");
    EXPECT_EQ(untrusted.status, 502u);
    EXPECT_EQ(untrusted.line("x-tamzil-gateway-error"), "Local server unreachable");

    std::ofstream(home_.path() / ".portless" / "ca.pem") << server_.certificate();
    const auto trusted = ask("app");
    EXPECT_EQ(trusted.status, 200u);
    EXPECT_EQ(trusted.body, "secure page");
    EXPECT_EQ(server_.requests("/page"), 1);
}

// "~/.portless" is a mount whose operations the case hangs.
class PreviewPortlessHungTest : public ::testing::Test {
protected:
    PreviewPortlessHungTest() {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        NetworkHandlers::configure({});
    }
    ~PreviewPortlessHungTest() override {
        io_.settle();
        NetworkHandlers::configure({});
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    std::size_t boundWaits(const platform::TimerClock::Hold& clock) const {
        std::size_t count = 0;
        for (const auto& wait : clock.waits()) count += wait.name == DiskWorkRunner::boundWaitName;
        return count;
    }

    std::optional<std::string> savedHome_;
    tamzil::testing::TemporaryDirectory home_;
    tamzil::testing::IoThread io_;
};

TEST_F(PreviewPortlessHungTest, APortsPreviewIsAnsweredWhileListingsWaitOnTheRoutes) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror portless(home_.path() / ".portless");
    std::ofstream(portless.backing() / "routes.json") << "[]";
    platform::TimerClock::Hold clock;
    portless.hang("*", "/");
    std::vector<std::future<std::vector<v1::system::ListeningPort>>> listings;
    for (int call = 0; call < 4; ++call)
        listings.push_back(boost::asio::co_spawn(io_.context(), NetworkHandlers::listListeningPorts(), boost::asio::use_future));
    // Each listing has come to its routes: its step of /proc and its step of the routes begun.
    ASSERT_TRUE(tamzil::testing::eventually([&] { return boundWaits(clock) == 8 && portless.blocked() >= 1; }));

    tamzil::testing::PreviewTestDrivenServer server;
    PreviewSessionCache cache(std::make_shared<PreviewLocalTrust>("/nonexistent"));
    PreviewLocalProxy proxy(cache, nullptr);
    tamzil::testing::PreviewRecordedStream stream(io_);
    preview::PreviewRequest request;
    request.set_session_id("port");
    request.set_method("GET");
    request.set_path("/page");
    request.set_target(server.port());
    auto relayed = boost::asio::co_spawn(io_.context(), proxy.handleHttpRequest(request, stream.writer), boost::asio::use_future);
    ASSERT_TRUE(server.acceptRequest());
    ASSERT_TRUE(server.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_EQ(relayed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto answer = tamzil::testing::PreviewAnswer::gather(stream.sink->messages());
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "ok");
    for (auto& listing : listings) EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    portless.release();
    for (auto& listing : listings) {
        ASSERT_EQ(listing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_NO_THROW(listing.get());
    }
}

TEST_F(PreviewPortlessHungTest, AnExchangeIsNotHeldBehindAnotherOnesHungAuthorityRead) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror portless(home_.path() / ".portless");
    std::ofstream(portless.backing() / "ca.pem") << "not read\n";
    const auto file = (portless.root() / "ca.pem").string();
    const auto trust = std::make_shared<PreviewLocalTrust>(file);
    platform::TimerClock::Hold clock;
    portless.hang("*", "/ca.pem");
    auto first = boost::asio::co_spawn(io_.context(), PreviewLocalTrust::contextFor(trust, "app.localhost"), boost::asio::use_future);
    ASSERT_TRUE(portless.waitUntilBlocked(1));
    auto second = boost::asio::co_spawn(io_.context(), PreviewLocalTrust::contextFor(trust, "app.localhost"), boost::asio::use_future);
    // Both reads are bounded steps; past their bound each call is answered with the file's path.
    ASSERT_TRUE(tamzil::testing::eventually([&] { return boundWaits(clock) == 2; }));
    clock.advance(NetworkHandlers::Environment{}.portlessReadLimit);
    for (auto* answer : {&first, &second}) {
        ASSERT_EQ(answer->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        try {
            answer->get();
            ADD_FAILURE() << "a context came from an authority that was never read";
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error.code(), bus::BusErrorCode::unavailable);
            EXPECT_NE(error.detail().find(file), std::string::npos) << error.detail();
        }
    }
    portless.release();
}

}  // namespace
}  // namespace tamzil::host
