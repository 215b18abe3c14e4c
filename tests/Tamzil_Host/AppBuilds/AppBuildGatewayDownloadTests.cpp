// Install downloads end to end: a gateway on loopback asks over the preview stream, the app builds' handlers answer
// through the preview service, and what reaches the gateway is the file, the manifest or the refusal.
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildInstallHandlers.hpp"
#include "Tamzil_Host/AppBuilds/XcodeBuildStore.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "Tamzil_Host/Preview/PreviewService.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/Tamzil_Host/Preview/PreviewTestGateway.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace tamzil::host::testing {
namespace {

using tamzil::testing::PreviewTestGateway;

constexpr const char* gatewayBuildId = "0f9619ff-8b86-d011-b42d-00c04fc964aa";

// What the gateway received for one session: the response head and the body, chunks joined.
struct GatewayAnswer {
    std::uint32_t status = 0;
    std::vector<std::string> headerLines;
    std::string body;
};

class AppBuildGatewayDownloadTest : public ::testing::Test {
protected:
    ~AppBuildGatewayDownloadTest() override {
        if (service_) service_->stop();
        io_.settle();
    }

    void SetUp() override {
        v1::xcode::Build build;
        build.set_build_id(gatewayBuildId);
        build.set_status(v1::xcode::BUILD_STATUS_SUCCESS);
        build.set_bundle_id("com.example.Gateway");
        build.set_version("2.0");
        XcodeBuildStore::writeBuildRecord(build, ipaFolder_);
        for (int i = 0; i < 300'000; ++i) ipaBytes_.push_back(static_cast<char>(i * 7 % 251));
        std::ofstream(ipaFolder_ / "Tamzil.ipa", std::ios::binary) << ipaBytes_;

        PreviewService::Dependencies d;
        d.executor = io_.executor();
        d.signedInUser = [] { return std::optional<std::string>("user-1"); };
        d.deviceToken = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return "device-token"; };
        d.hostDeviceId = "mac-1";
        d.gatewayAddress = gateway_.address();
        d.extraTrustAnchorPem = gateway_.authorityPem();
        d.proxy = std::make_shared<PreviewLocalProxy>(cache_, handlers_);
        d.sessions = &cache_;
        d.print = [](const std::string&) {};
        d.systemLog = [](const std::string&) {};
        service_ = PreviewService::create(std::move(d));
        service_->start();
        PreviewTestGateway::ServerMessage ready;
        ready.mutable_ready();
        EXPECT_TRUE(gateway_.waitFor([](const auto& m) { return !m.empty() && m.front().has_hello(); }));
        gateway_.send(ready);
    }

    std::string mintToken() {
        v1::xcode::InstallUrlRequest request;
        request.set_build_id(gatewayBuildId);
        const auto link = io_.run(xcode_->getInstallUrl(request, "user-1", std::string("phone-1")));
        return link.install_url().substr(link.install_url().rfind("%3D") + 3);
    }

    GatewayAnswer fetch(const std::string& session, const std::string& method, const std::string& path,
                        std::vector<std::string> headerLines = {}) {
        PreviewTestGateway::ServerMessage message;
        auto& request = *message.mutable_http_request();
        request.set_session_id(session);
        request.set_method(method);
        request.set_path(path);
        request.set_target("3000");
        for (auto& line : headerLines) request.add_header_lines(std::move(line));
        gateway_.send(message);
        EXPECT_TRUE(gateway_.waitFor([&](const auto& messages) { return ended(messages, session); }));
        return answerOf(gateway_.received(), session);
    }

    static bool ended(const std::vector<PreviewTestGateway::ClientMessage>& messages, const std::string& session) {
        return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
            return (m.has_http_response() && m.http_response().session_id() == session &&
                    !m.http_response().response().streaming()) ||
                   (m.has_http_body_chunk() && m.http_body_chunk().session_id() == session &&
                    m.http_body_chunk().end_of_stream());
        });
    }
    static GatewayAnswer answerOf(const std::vector<PreviewTestGateway::ClientMessage>& messages, const std::string& session) {
        GatewayAnswer answer;
        for (const auto& m : messages) {
            if (m.has_http_response() && m.http_response().session_id() == session) {
                const auto& response = m.http_response().response();
                answer.status = response.status();
                answer.headerLines.assign(response.header_lines().begin(), response.header_lines().end());
                answer.body += response.body();
            }
            if (m.has_http_body_chunk() && m.http_body_chunk().session_id() == session) answer.body += m.http_body_chunk().data();
        }
        return answer;
    }
    static bool hasHeader(const GatewayAnswer& answer, const std::string& line) {
        return std::find(answer.headerLines.begin(), answer.headerLines.end(), line) != answer.headerLines.end();
    }

    tamzil::testing::TemporaryDirectory folder_;
    tamzil::testing::ManualClock clock_;
    identity::InstallArtifactToken tokens_{clock_.function()};
    tamzil::testing::IoThread io_;
    std::shared_ptr<XcodeService> xcode_ = XcodeService::make(
        {io_.executor(), nullptr, nullptr, folder_.path(), "mac-1", &tokens_, "https://links.example/ota/"});
    std::shared_ptr<AndroidService> android_ = AndroidService::make(
        {io_.executor(), nullptr, nullptr, folder_.path(), "mac-1", &tokens_, "relay.example"});
    std::shared_ptr<AppBuildInstallHandlers> handlers_ =
        std::make_shared<AppBuildInstallHandlers>(xcode_, android_, [] { return std::string("user-1"); }, "relay.example");
    std::filesystem::path ipaFolder_ = folder_.path() / "builds" / "gateway-0000" / gatewayBuildId;
    std::string ipaBytes_;
    PreviewTestGateway gateway_;
    PreviewSessionCache cache_{std::make_shared<PreviewLocalTrust>("/nonexistent")};
    std::shared_ptr<PreviewService> service_;
};

TEST_F(AppBuildGatewayDownloadTest, TheGatewayGetsTheArtifactItsRangesAndTheManifestAsTheHandlersAnswer) {
    const std::string token = mintToken();
    const std::string base = std::string("/ota/") + gatewayBuildId;
    const std::string query = "?token=" + token;

    const auto whole = fetch("whole", "GET", base + "/Tamzil.ipa" + query);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(whole.body == ipaBytes_) << whole.body.size() << " bytes";

    const auto slice = fetch("slice", "GET", base + "/Tamzil.ipa" + query, {"range: bytes=100-1123"});
    EXPECT_EQ(slice.status, 206u);
    EXPECT_TRUE(hasHeader(slice, "content-range: bytes 100-1123/300000")) << ::testing::PrintToString(slice.headerLines);
    EXPECT_TRUE(slice.body == ipaBytes_.substr(100, 1024));

    const auto head = fetch("head", "HEAD", base + "/Tamzil.ipa" + query);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");

    const auto manifest = fetch("manifest", "GET", base + "/manifest.plist" + query);
    EXPECT_EQ(manifest.status, 200u);
    const auto direct = io_.run(handlers_->handleOta(base + "/manifest.plist" + query, "GET", std::nullopt));
    ASSERT_TRUE(direct);
    EXPECT_EQ(manifest.body, std::get<InstallBufferedAnswer>(*direct).body);

    const auto refused = fetch("refused", "GET", base + "/Tamzil.ipa?token=nope");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "Install URL is not authorized.");
}

// A restarted host signs with a new key: the links it minted before no longer open anything.
TEST_F(AppBuildGatewayDownloadTest, LinksOfAnEarlierKeyAreRefusedThroughTheGateway) {
    identity::InstallArtifactToken earlier{clock_.function()};
    const std::string foreign = earlier.mint(gatewayBuildId, "mac-1", "user-1", "phone-1", ipaFolder_ / "Tamzil.ipa").token;
    const auto answer = fetch("old-key", "GET", std::string("/ota/") + gatewayBuildId + "/Tamzil.ipa?token=" + foreign);
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, "Install URL is not authorized.");
}

}  // namespace
}  // namespace tamzil::host::testing
