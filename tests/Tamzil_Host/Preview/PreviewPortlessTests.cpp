// A bare development name reaches the portless HTTPS proxy, trusted through "~/.portless/ca.pem" only.
#include "Tamzil_Host/Preview/PreviewLocalProxy.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "PreviewAnswer.hpp"
#include "PreviewTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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

}  // namespace
}  // namespace tamzil::host
