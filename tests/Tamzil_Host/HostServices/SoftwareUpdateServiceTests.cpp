#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/SoftwareUpdateService.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace {

using namespace tamzil;
using host::ApplicationInfo;
using host::SoftwareUpdateService;
using namespace std::chrono_literals;

// A valid Ed25519 public key (RFC 8032, test 1).
constexpr const char* publicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

TEST(SoftwareUpdateService, DisplayVersionAndConfiguration) {
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> versions = {
        {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "1.4"}}, "1.4"},
        {{{"CFBundleShortVersionString", " 1.4 "}, {"CFBundleVersion", "88"}}, "1.4 (88)"},
        {{{"CFBundleVersion", "88"}}, "Unknown (88)"},
        // Unicode blanks (no-break space, em space, line separator) are trimmed too.
        {{{"CFBundleShortVersionString", "\xC2\xA0" "1.4\xE2\x80\x83"}, {"CFBundleVersion", "1.4\xE2\x80\xA8"}}, "1.4"},
        {{}, "Unknown"},
    };
    for (const auto& [values, expected] : versions) EXPECT_EQ(SoftwareUpdateService::displayVersion(ApplicationInfo(values)), expected);

    const std::vector<std::pair<std::map<std::string, std::string>, bool>> configurations = {
        {{{"SUFeedURL", "https://updates.example/feed.json"}, {"SUPublicEDKey", publicKey}}, true},
        {{{"SUFeedURL", "$(TAMZIL_FEED)"}, {"SUPublicEDKey", publicKey}}, false},
        {{{"SUFeedURL", "https://updates.example/feed.json"}, {"SUPublicEDKey", " \n"}}, false},
        {{{"SUFeedURL", "https://updates.example/feed.json"}, {"SUPublicEDKey", "\xE3\x80\x80"}}, false},
        {{{"SUPublicEDKey", publicKey}}, false},
    };
    for (const auto& [values, expected] : configurations)
        EXPECT_EQ(SoftwareUpdateService::configured(ApplicationInfo(values)), expected);
}

class UpdateServiceTest : public ::testing::Test {
protected:
    // A feed that answers ends the probe by its answer, so the limit is long; only a case whose
    // feed never answers shortens it.
    SoftwareUpdateService make(std::map<std::string, std::string> values,
                               std::chrono::milliseconds firstScheduledCheck = 60s,
                               std::chrono::milliseconds scheduledCheckInterval = 24h,
                               std::chrono::milliseconds probeTimeout = 30s) {
        values["CFBundleShortVersionString"] = "1.0";
        values["CFBundleVersion"] = "10";
        return SoftwareUpdateService(ApplicationInfo(values), io.executor(), logger,
                                     {folder.path(), probeTimeout, 30s, {server.certificate()}, firstScheduledCheck,
                                      scheduledCheckInterval});
    }

    bool waitForUpdateLines(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (log->lines("update").size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    tamzil::testing::LocalHttpsServer server;
    tamzil::testing::TemporaryDirectory folder;
    tamzil::testing::IoThread io;
    std::shared_ptr<platform::CapturingSystemLog> log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{log};
};

TEST_F(UpdateServiceTest, NotConfiguredAnswersItsFixedTexts) {
    auto service = make({});
    EXPECT_FALSE(service.isConfigured());
    EXPECT_FALSE(service.canCheckForUpdates());
    const auto checked = io.run(service.check());
    EXPECT_FALSE(checked.configured);
    EXPECT_FALSE(checked.available);
    EXPECT_TRUE(checked.error.empty());
    const auto installed = service.install();
    EXPECT_FALSE(installed.started);
    EXPECT_EQ(installed.error, "This Host build can't check for updates.");
}

TEST_F(UpdateServiceTest, CheckReportsPendingUpdateAndUnansweredFeed) {
    server.answer("/feed.json", {200, R"({"releases":[{"version":"11","displayVersion":"1.1","url":")" +
                                          server.url("/a.tar.gz") + R"(","edSignature":"x"}]})"});
    auto service = make({{"SUFeedURL", server.url("/feed.json")}, {"SUPublicEDKey", publicKey}});
    const auto found = io.run(service.check());
    EXPECT_TRUE(found.configured);
    EXPECT_TRUE(found.available);
    EXPECT_EQ(found.version, "1.1");
    EXPECT_EQ(found.build, "11");

    // Two checks of a silent feed both end, with an error, after the time-out.
    server.answer("/feed.json", {200, "", true});
    auto silent = make({{"SUFeedURL", server.url("/feed.json")}, {"SUPublicEDKey", publicKey}}, 60s, 24h, 500ms);
    auto first = boost::asio::co_spawn(io.context(), silent.check(), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io.context(), silent.check(), boost::asio::use_future);
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    const auto unanswered = first.get();
    EXPECT_TRUE(unanswered.configured);
    EXPECT_FALSE(unanswered.available);
    EXPECT_NE(unanswered.error.find("timed out"), std::string::npos) << unanswered.error;
    EXPECT_FALSE(second.get().error.empty());
}

TEST_F(UpdateServiceTest, ChecksOnItsOwnScheduleAndTellsTheMenuWhenItCanCheck) {
    server.answer("/feed.json", {200, R"({"releases":[]})"});
    std::mutex mutex;
    std::vector<bool> seen;
    {
        auto service = make({{"SUFeedURL", server.url("/feed.json")}, {"SUPublicEDKey", publicKey}}, 150ms, 150ms);
        service.observeCanCheckForUpdates([&](bool can) {
            std::lock_guard lock(mutex);
            seen.push_back(can);
        });
        ASSERT_TRUE(waitForUpdateLines(3));
    }  // ends with a check under way, if one is: the service waits for it
    EXPECT_GE(log->lines("update").size(), 3u);
    EXPECT_EQ(log->lines("update").front(), R"([update] no update found {"version":"10"})");
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front());
    EXPECT_GE(std::count(seen.begin(), seen.end(), false), 3);
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // each change told once

    auto unconfigured = make({}, 0ms, 10ms);
    std::vector<bool> told;
    unconfigured.observeCanCheckForUpdates([&](bool can) { told.push_back(can); });
    EXPECT_EQ(told, std::vector<bool>{false});
}

TEST_F(UpdateServiceTest, InstallWithoutNewerReleaseStartsAndInstallsNothing) {
    server.answer("/feed.json", {200, R"({"releases":[]})"});
    auto service = make({{"SUFeedURL", server.url("/feed.json")}, {"SUPublicEDKey", publicKey}});
    const auto installed = service.install();
    EXPECT_TRUE(installed.started);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log->lines("update").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The check goes on a moment after its log line; let it end before the service goes.
    io.run([]() -> boost::asio::awaitable<void> { co_return; }());
    EXPECT_EQ(log->lines("update"), std::vector<std::string>{R"([update] no update found {"version":"10"})"});
    EXPECT_TRUE(service.delegate().installImmediately());
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
