// Pipe opens that fail, pipe ids of two devices, and targets written with leading zeros.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Preview/PreviewPipeSessions.hpp"
#include "tests/Tamzil_Host/Terminals/RecordingPublishing.hpp"
#include "tests/support/ClosedPort.hpp"
#include "tests/support/IoThread.hpp"
#include "PreviewTestSupport.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamzil::host {
namespace {

namespace preview = tamzil::v1::preview;
using namespace std::chrono_literals;

// A loopback port that listens but never accepts: the kernel takes the connection, nobody reads it.
class PreviewPipeSilentListener {
public:
    PreviewPipeSilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
    }
    ~PreviewPipeSilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_;
    unsigned port_ = 0;
};

class PreviewPipeSessionsTest : public ::testing::Test {
protected:
    ~PreviewPipeSessionsTest() override {
        pipes_->closeAll();
        io_.settle();
    }

    static bus::BusRequestContext context(std::string device) {
        bus::BusRequestContext context;
        context.event = "preview.pipe_open";
        context.streamSubject = "device.event.user-1." + device + ".pipe";
        context.fromDevice = std::move(device);
        return context;
    }
    static preview::PreviewRequest request(const std::string& id, const std::string& target, const std::string& path) {
        preview::PreviewRequest request;
        request.set_session_id(id);
        request.set_target(target);
        request.set_method("GET");
        request.set_path(path);
        request.add_header_lines("Host: 127.0.0.1");
        request.add_header_lines("Connection: close");
        return request;
    }
    // "ok", or the failure's code and text.
    std::string open(PreviewPipeSessions& pipes, const preview::PreviewRequest& request, const std::string& device = "phone-1") {
        try {
            io_.run(pipes.pipeOpen(request.SerializeAsString(), context(device), "user-1"), 30s);
            return "ok";
        } catch (const BrokerError& error) {
            return std::string(bus::wireString(error.code())) + ": " + error.message();
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    std::string send(const std::string& id, const std::string& device) {
        preview::PreviewWsFrame frame;
        frame.set_session_id(id);
        frame.set_data("x");
        try {
            io_.run(pipes_->pipeSend(frame.SerializeAsString(), context(device)));
            return "ok";
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    bool ended(const std::string& subject) {
        return publishing_.waitFor([&](const auto& items) {
            return std::any_of(items.begin(), items.end(),
                               [&](const auto& item) { return item.subject == subject && item.headers.contains("X-Pipe-Close"); });
        });
    }

    tamzil::testing::IoThread io_;
    std::shared_ptr<platform::CapturingSystemLog> log_ = std::make_shared<platform::CapturingSystemLog>();
    RemoteLogger logger_{log_};
    tamzil::testing::RecordingPublishing publishing_;
    PreviewSessionCache cache_{std::make_shared<PreviewLocalTrust>("/nonexistent")};
    std::shared_ptr<PreviewPipeSessions> pipes_ = std::make_shared<PreviewPipeSessions>(io_.executor(), publishing_, logger_, cache_);
};

TEST_F(PreviewPipeSessionsTest, AFailedOpenAnswersAtOnceWithItsOwnError) {
    const tamzil::testing::ClosedPort closed;
    const auto closedPort = closed.text();
    struct Case {
        std::string target;
        std::string failure;
    };
    const std::vector<Case> cases{
        {closedPort, "Connection refused"},
        {"169.254.1.1:" + closedPort, "The host is not on this computer or its private network."},
        {"8.8.8.8:80", "The host is not on this computer or its private network."},
    };
    for (const auto& test : cases) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(open(*pipes_, request("f", test.target, "/")), test.failure) << test.target;
        // Well inside the 15 s open limit. Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << test.target;
    }
    EXPECT_EQ(pipes_->openCount(), 0u);
}

TEST_F(PreviewPipeSessionsTest, AServerThatNeverTakesTheRequestFailsAtTheLimit) {
    PreviewPipeSilentListener silent;
    auto pipes = std::make_shared<PreviewPipeSessions>(io_.executor(), publishing_, logger_, cache_, 500ms);
    // More than the connection's buffers hold, so the head's write waits on the server.
    auto big = request("slow", silent.port(), "/");
    big.set_body(std::string(24 * 1024 * 1024, 'x'));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(open(*pipes, big), boost::asio::error::make_error_code(boost::asio::error::operation_aborted).message());
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 450ms);
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(waited, 30s);
    EXPECT_EQ(pipes->openCount(), 0u);
}

TEST_F(PreviewPipeSessionsTest, AnOpenIdOfAnotherDeviceIsRefusedAndTheFirstPipeGoesOn) {
    tamzil::testing::PreviewNodeServer server;
    ASSERT_EQ(open(*pipes_, request("shared", server.port(), "/hold")), "ok");
    EXPECT_EQ(open(*pipes_, request("shared", server.port(), "/hold"), "phone-2"),
              std::string("INVALID_ARGUMENT: ") + PreviewPipeSessions::otherDeviceText);
    EXPECT_EQ(pipes_->openCount(), 1u);
    EXPECT_EQ(send("shared", "phone-1"), "ok");
    // The same device opening its id again replaces its own pipe.
    ASSERT_EQ(open(*pipes_, request("shared", server.port(), "/hold")), "ok");
    EXPECT_EQ(pipes_->openCount(), 1u);
    EXPECT_EQ(send("shared", "phone-1"), "ok");
}

TEST_F(PreviewPipeSessionsTest, ThePipesOfADeviceNoLongerTrustedEndAndTheOthersGoOn) {
    tamzil::testing::PreviewNodeServer server;
    ASSERT_EQ(open(*pipes_, request("of-phone-1", server.port(), "/hold")), "ok");
    ASSERT_EQ(open(*pipes_, request("of-phone-2", server.port(), "/hold"), "phone-2"), "ok");
    pipes_->closeDevice("phone-1");
    EXPECT_EQ(pipes_->openCount(), 1u);
    EXPECT_NE(send("of-phone-1", "phone-1"), "ok");
    EXPECT_EQ(send("of-phone-2", "phone-2"), "ok");
}

TEST_F(PreviewPipeSessionsTest, PortsWrittenWithLeadingZerosOpen) {
    tamzil::testing::PreviewNodeServer server;
    ASSERT_EQ(open(*pipes_, request("zeros", "0000" + server.port(), "/plain")), "ok");
    EXPECT_TRUE(ended("device.event.user-1.phone-1.pipe"));
    EXPECT_EQ(open(*pipes_, request("large", "00065536", "/plain")), "INVALID_ARGUMENT: invalid pipe target (00065536)");
}

}  // namespace
}  // namespace tamzil::host
