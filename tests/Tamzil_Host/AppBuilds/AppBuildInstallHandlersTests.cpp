// The install download handlers answered directly: every status of the iOS and Android routes, the manifest
// byte for byte, ranges, tokens refused for each reason, and the Android install links.
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildInstallHandlers.hpp"
#include "Tamzil_Host/AppBuilds/OtaHandler.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "TamzilBus/BusErrorCode.hpp"
#include "tests/Tamzil_Host/AppBuilds/DiskCheckedExecutor.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <thread>

namespace tamzil::host::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* installBuildId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

class AppBuildInstallHandlersTest : public ::testing::Test {
protected:
    tamzil::testing::TemporaryDirectory folder;
    tamzil::testing::ManualClock clock;
    asio::io_context io;
    identity::InstallArtifactToken tokens{clock.function()};
    std::string signedIn = "user-1";
    std::shared_ptr<XcodeService> xcode = XcodeService::make(
        {DiskCheckedExecutor::over(io), nullptr, nullptr, folder.path(), "mac-1", &tokens, "https://links.example/ota/"});
    std::shared_ptr<AndroidService> android = AndroidService::make(
        {DiskCheckedExecutor::over(io), nullptr, nullptr, folder.path(), "mac-1", &tokens, "relay.example"});
    AppBuildInstallHandlers handlers{xcode, android, [this] { return signedIn; }, "relay.example"};
    std::filesystem::path ipaFolder = folder.path() / "builds" / "demo-0000" / installBuildId;
    std::filesystem::path apkFolder = folder.path() / "android-builds" / "shop-0000" / installBuildId;

    template <class T>
    T await(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        io.restart();
        io.run();
        return future.get();
    }

    // "<status> <message or first header line> <body or file slice>".
    static std::string describe(const std::optional<InstallAnswer>& answer) {
        if (!answer) return "none";
        if (const auto* error = std::get_if<InstallErrorAnswer>(&*answer))
            return std::to_string(error->status) + " " + error->message;
        if (const auto* buffered = std::get_if<InstallBufferedAnswer>(&*answer))
            return std::to_string(buffered->status) + " " + buffered->headerLines.front() + " " +
                   std::to_string(buffered->body.size());
        const auto& file = std::get<InstallFileAnswer>(*answer);
        return std::to_string(file.status) + " " + file.file.filename().string() + " " + std::to_string(file.offset) + "+" +
               std::to_string(file.length);
    }

    // Once the disk holds a call, steps the held clock past the call's second bounded step (its
    // record's look-up is the first); lets the disk go when no such step came.
    struct SecondStepExpirer {
        explicit SecondStepExpirer(tamzil::testing::FuseMirror& disk)
            : thread([this, &disk] {
                  blocked = disk.waitUntilBlocked(1);
                  bounded = hold.awaitAndExpire(DiskWorkRunner::boundWaitName, 2);
                  if (!bounded) disk.release();
              }) {}
        platform::TimerClock::Hold hold;
        std::atomic<bool> blocked{false};
        std::atomic<bool> bounded{false};
        std::thread thread;  // last: it starts once the rest is made
    };

    // The disk let go, every step written off on it has ended before the case goes on. A step's
    // thread lets go of its caller's parts only after that count fell: a case ends with the
    // runner's stop, which waits for its threads, so nothing of the loop is let go after it.
    static void releaseUntilNothingWrittenOff(tamzil::testing::FuseMirror& disk, DiskWorkRunner& runner,
                                              const std::string& shown) {
        disk.release();
        EXPECT_TRUE(tamzil::testing::eventually([&] { return runner.writtenOffOn(disk.root().string()) == 0; }))
            << shown;
    }

    std::string ota(const std::string& target, std::optional<std::string> range = std::nullopt) {
        return describe(await(handlers.handleOta(target, "GET", std::move(range))));
    }
    std::string apk(const std::string& target, const std::string& method = "GET", std::optional<std::string> range = std::nullopt) {
        return describe(await(handlers.handleAndroidInstall(target, method, std::move(range))));
    }

    void writeIosBuild(v1::xcode::BuildStatus status) {
        v1::xcode::Build build;
        build.set_build_id(installBuildId);
        build.set_status(status);
        build.set_bundle_id("com.example.Demo&Co");
        build.set_version("1.2");
        build.set_build_number("");
        XcodeBuildStore::writeBuildRecord(build, ipaFolder);
        std::ofstream(ipaFolder / "Tamzil.ipa", std::ios::binary) << std::string(1000, 'i');
        std::ofstream(ipaFolder / "icon-57.png", std::ios::binary) << "small";
    }
};

TEST_F(AppBuildInstallHandlersTest, OverTheAirAnswersEveryPathAsItsTokenAllows) {
    writeIosBuild(v1::xcode::BUILD_STATUS_SUCCESS);
    const auto link = await(xcode->getInstallUrl([] {
        v1::xcode::InstallUrlRequest request;
        request.set_build_id(installBuildId);
        return request;
    }(), "user-1", std::string("phone-1")));
    EXPECT_EQ(link.expires_at_ms(), (clock.seconds() + 3600) * 1000);
    const std::string token = link.install_url().substr(link.install_url().rfind("%3D") + 3);
    const std::string base = std::string("/ota/") + installBuildId;
    const std::string query = "?token=" + token;

    EXPECT_EQ(ota("/preview/x"), "none");
    EXPECT_EQ(ota(base), "404 Not found");
    EXPECT_EQ(ota(base + "/Tamzil.ipa" + query), "200 Tamzil.ipa 0+1000");
    EXPECT_EQ(ota(std::string("/ota//") + installBuildId + "//Tamzil.ipa" + query, "bytes=0-99"), "206 Tamzil.ipa 0+100");
    EXPECT_EQ(ota(base + "/icon-57.png" + query), "200 content-type: image/png 5");
    EXPECT_EQ(ota(base + "/icon-512.png" + query), "404 Icon not found");
    EXPECT_EQ(ota(base + "/Manifest.plist" + query), "404 Not found");
    EXPECT_EQ(ota(base + "/manifest.plist" + query + "&token=" + token), "403 Install URL is not authorized.");
    EXPECT_EQ(ota(base + "/manifest.plist?token="), "403 Install URL is not authorized.");
    EXPECT_EQ(ota("/ota/not-a-build/Tamzil.ipa" + query), "404 Build not found or not ready");

    const auto answer = await(handlers.handleOta(base + "/manifest.plist" + query, "HEAD", std::nullopt));
    const auto& manifest = std::get<InstallBufferedAnswer>(*answer);
    EXPECT_EQ(manifest.headerLines, (std::vector<std::string>{"content-type: text/xml", "cache-control: no-store, private"}));
    const std::string asset = "https://ota-mac-1.relay.example/ota/" + std::string(installBuildId);
    EXPECT_EQ(manifest.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n  <key>items</key>\n  <array>\n    <dict>\n      <key>assets</key>\n      <array>\n"
              "        <dict>\n          <key>kind</key><string>software-package</string>\n"
              "          <key>url</key><string>" + asset + "/Tamzil.ipa?token=" + token + "</string>\n        </dict>\n"
              "        <dict>\n          <key>kind</key><string>display-image</string>\n"
              "          <key>url</key><string>" + asset + "/icon-57.png?token=" + token + "</string>\n        </dict>\n"
              "        <dict>\n          <key>kind</key><string>full-size-image</string>\n"
              "          <key>url</key><string>" + asset + "/icon-512.png?token=" + token + "</string>\n        </dict>\n"
              "      </array>\n      <key>metadata</key>\n      <dict>\n"
              "        <key>bundle-identifier</key><string>com.example.Demo&amp;Co</string>\n"
              "        <!-- CFBundleVersion (per-build, increasing) — not the marketing\n"
              "             string — so installd always sees a newer build and replaces\n"
              "             the installed app instead of skipping as \"already installed\". -->\n"
              "        <key>bundle-version</key><string>1.2</string>\n"
              "        <key>kind</key><string>software</string>\n"
              "        <key>title</key><string>Demo&amp;Co</string>\n"
              "      </dict>\n    </dict>\n  </array>\n</dict>\n</plist>");

    signedIn = "";
    EXPECT_EQ(ota(base + "/Tamzil.ipa" + query), "403 Install URL is not authorized.");
    signedIn = "user-2";
    EXPECT_EQ(ota(base + "/Tamzil.ipa" + query), "403 Install URL is not authorized.");
    signedIn = "user-1";
    std::ofstream(ipaFolder / "Tamzil.ipa", std::ios::binary | std::ios::app) << "x";
    EXPECT_EQ(ota(base + "/Tamzil.ipa" + query), "403 Install artifact changed. Tap Install again to mint a fresh URL.");
    clock.advance(std::chrono::seconds(3601));
    EXPECT_EQ(ota(base + "/Tamzil.ipa" + query), "410 Install URL expired. Tap Install again to mint a fresh URL.");
    tokens.revoke(installBuildId);
    EXPECT_EQ(ota(base + "/Tamzil.ipa" + query), "403 Install URL was revoked. Tap Install again to mint a fresh URL.");
    writeIosBuild(v1::xcode::BUILD_STATUS_FAILED);
    EXPECT_EQ(ota(base + "/Tamzil.ipa" + query), "404 Build not found or not ready");
}

TEST_F(AppBuildInstallHandlersTest, InstallLinksAreRefusedUntilTheirBuildCanBeInstalled) {
    const auto refusal = [&](std::string buildId, std::string user, std::optional<std::string> device) {
        v1::xcode::InstallUrlRequest request;
        request.set_build_id(std::move(buildId));
        try {
            await(xcode->getInstallUrl(request, std::move(user), std::move(device)));
            return std::string("ok");
        } catch (const BrokerError& error) {
            return std::string(bus::wireString(error.code())) + ": " + error.message();
        }
    };
    writeIosBuild(v1::xcode::BUILD_STATUS_BUILDING);
    EXPECT_EQ(refusal("", "user-1", "phone-1"), "INVALID_ARGUMENT: build_id is required");
    EXPECT_EQ(refusal(installBuildId, "", "phone-1"), "PERMISSION: authenticated user is required");
    EXPECT_EQ(refusal(installBuildId, "user-1", std::nullopt), "PERMISSION: requesting device is required");
    EXPECT_EQ(refusal(installBuildId, "user-1", "phone-1"), "NOT_FOUND: build not found or not ready");
    EXPECT_EQ(refusal("../builds", "user-1", "phone-1"), "NOT_FOUND: build not found or not ready");
    writeIosBuild(v1::xcode::BUILD_STATUS_SUCCESS);
    std::filesystem::remove(ipaFolder / "Tamzil.ipa");
    EXPECT_EQ(refusal(installBuildId, "user-1", "phone-1"), "NOT_FOUND: IPA not found");
    std::ofstream(ipaFolder / "Tamzil.ipa") << "ipa";
    EXPECT_EQ(refusal(installBuildId, "user-1", "phone-1"), "ok");
}

TEST_F(AppBuildInstallHandlersTest, AndroidLinksAndDownloadsFollowTheRecord) {
    v1::android::Build build;
    build.set_build_id(installBuildId);
    build.set_status(v1::android::BUILD_STATUS_SUCCESS);
    build.set_package_name("com.example.shop");
    build.set_version_code(17);
    for (const char* name : {"app-arm64.apk", "app-x86.apk"}) {
        std::filesystem::create_directories(apkFolder / "artifacts");
        std::ofstream(apkFolder / "artifacts" / name, std::ios::binary) << std::string(500, name[4]);
        auto* artifact = build.add_artifacts();
        artifact->set_name(name);
        artifact->set_size_bytes(500);
        artifact->set_sha256(identity::InstallArtifactToken::fileSHA256Hex(apkFolder / "artifacts" / name));
    }
    AndroidBuildStore::writeBuildRecord(build, apkFolder);
    std::ofstream(apkFolder / "artifacts" / "stray.apk") << "x";

    v1::android::PrepareInstallRequest request;
    request.set_build_id(installBuildId);
    const auto prepared = await(android->prepareInstall(request, "user-1", std::string("phone-1")));
    ASSERT_EQ(prepared.artifacts_size(), 2);
    EXPECT_EQ(prepared.package_name(), "com.example.shop");
    EXPECT_EQ(prepared.version_code(), 17);
    EXPECT_EQ(prepared.expires_at_ms(), (clock.seconds() + 3600) * 1000);
    const std::string url = prepared.artifacts(1).url();
    const std::string prefix = std::string("https://ota-mac-1.relay.example/android-install/") + installBuildId + "/app-x86.apk?token=";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    EXPECT_NE(prepared.artifacts(0).url().substr(prefix.size()), url.substr(prefix.size()));
    const std::string target = url.substr(std::string("https://ota-mac-1.relay.example").size());
    const std::string base = std::string("/android-install/") + installBuildId;

    EXPECT_EQ(apk("/ota/x"), "none");
    EXPECT_EQ(apk(target, "POST"), "405 Method not allowed");
    EXPECT_EQ(apk(target, "get"), "200 app-x86.apk 0+500");
    EXPECT_EQ(apk(target, "HEAD", "bytes=100-"), "206 app-x86.apk 100+400");
    const auto answer = await(handlers.handleAndroidInstall(target, "GET", std::nullopt));
    EXPECT_EQ(std::get<InstallFileAnswer>(*answer).headerLines.back(), "content-disposition: attachment; filename=\"app-x86.apk\"");
    EXPECT_EQ(apk(base + "?token=x"), "404 Not found");
    EXPECT_EQ(apk(base + "/app-x86.apk/more?token=x"), "404 Not found");
    EXPECT_EQ(apk("/android-install/not-a-uuid/app-x86.apk?token=x"), "404 Build artifact not found or not ready");
    EXPECT_EQ(apk(base + "/app-x86.zip?token=x"), "404 Build artifact not found or not ready");
    EXPECT_EQ(apk(base + "/stray.apk?token=x"), "404 Build artifact not found or not ready");
    EXPECT_EQ(apk(base + "/app-x86.apk?token=x"), "403 Install URL is not authorized.");

    std::filesystem::remove(apkFolder / "artifacts" / "app-x86.apk");
    EXPECT_EQ(apk(target), "403 Install URL is not authorized.");
    std::ofstream(apkFolder / "artifacts" / "app-x86.apk", std::ios::binary) << "rebuilt";
    EXPECT_EQ(apk(target), "403 Install artifact changed. Tap Install again to mint a fresh URL.");
    try {
        await(android->prepareInstall(request, "user-1", std::string("phone-1")));
        ADD_FAILURE() << "a changed APK was signed";
    } catch (const BrokerError& error) {
        EXPECT_EQ(error.message(), "install artifact changed after build");
        EXPECT_EQ(error.code(), bus::BusErrorCode::conflict);
    }
    try {
        await(android->prepareInstall(request, "user-1", std::nullopt));
        ADD_FAILURE() << "signed without a requesting device";
    } catch (const BrokerError& error) {
        EXPECT_EQ(error.message(), "authenticated requesting device is required");
    }
}

// A download whose build's state folder does not answer is answered at its look-up's bound with
// its route's answer for a build that is not there, the families' strands never waiting on it.
TEST_F(AppBuildInstallHandlersTest, ADownloadWhoseStateFolderDoesNotAnswerIsAnsweredAsNoBuildAtItsBound) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "builds");
    std::filesystem::create_directories(disk.backing() / "android-builds");
    const auto runner = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});
    XcodeService::Dependencies xcodeDependencies{DiskCheckedExecutor::over(io), nullptr, nullptr, disk.root(), "mac-1",
                                                 &tokens, "https://links.example/ota/"};
    xcodeDependencies.diskWork = runner;
    AndroidService::Dependencies androidDependencies{DiskCheckedExecutor::over(io), nullptr, nullptr, disk.root(), "mac-1",
                                                     &tokens, "relay.example"};
    androidDependencies.diskWork = runner;
    AppBuildInstallHandlers hung{XcodeService::make(xcodeDependencies), AndroidService::make(androidDependencies),
                                 [this] { return signedIn; }, "relay.example"};
    const std::string id = installBuildId;
    const struct {
        bool ios;
        std::string target;
        std::string answer;
    } cases[] = {
        {true, "/ota/" + id + "/Tamzil.ipa?token=x", "404 Build not found or not ready"},
        {false, "/android-install/" + id + "/app.apk?token=x", "404 Build artifact not found or not ready"},
    };
    for (const auto& c : cases) {
        disk.hang("*", c.ios ? "/builds" : "/android-builds");
        platform::TimerClock::Hold hold;
        // The loop runs on this thread until the answer: the bound is stepped past from beside
        // it, once the step waits on the disk.
        bool blocked = false;
        std::thread expirer([&] {
            blocked = disk.waitUntilBlocked(1);
            hold.awaitAndExpire(DiskWorkRunner::boundWaitName, 1);
        });
        const auto answer = c.ios ? await(hung.handleOta(c.target, "GET", std::nullopt))
                                  : await(hung.handleAndroidInstall(c.target, "GET", std::nullopt));
        expirer.join();
        EXPECT_TRUE(blocked) << c.target;
        EXPECT_EQ(describe(answer), c.answer) << c.target;
        releaseUntilNothingWrittenOff(disk, *runner, c.target);
    }
    runner->stop();
}

// The token check reads the artifact's digest: on a disk that does not answer it is a step of the
// runner answered at its bound as for a file the disk does not show, and nothing is served after.
TEST_F(AppBuildInstallHandlersTest, ADownloadWhoseArtifactDoesNotAnswerIsAnsweredAsNoFileAtItsBound) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    const auto runner = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});
    XcodeService::Dependencies dependencies{DiskCheckedExecutor::over(io), nullptr, nullptr, disk.root(), "mac-1",
                                            &tokens, "https://links.example/ota/"};
    dependencies.diskWork = runner;
    const auto service = XcodeService::make(dependencies);
    AppBuildInstallHandlers onDisk{service, android, [this] { return signedIn; }, "relay.example"};
    ipaFolder = disk.backing() / "builds" / "demo-0000" / installBuildId;
    writeIosBuild(v1::xcode::BUILD_STATUS_SUCCESS);
    const auto link = await(service->getInstallUrl([] {
        v1::xcode::InstallUrlRequest request;
        request.set_build_id(installBuildId);
        return request;
    }(), "user-1", std::string("phone-1")));
    const std::string token = link.install_url().substr(link.install_url().rfind("%3D") + 3);
    const std::string target = std::string("/ota/") + installBuildId + "/Tamzil.ipa?token=" + token;
    disk.hang("open", std::string("/builds/demo-0000/") + installBuildId + "/Tamzil.ipa");
    SecondStepExpirer expirer(disk);  // the token check is the second step
    const auto answer = await(onDisk.handleOta(target, "GET", std::nullopt));
    expirer.thread.join();
    EXPECT_TRUE(expirer.blocked);
    EXPECT_TRUE(expirer.bounded) << "the token check waited on the artifact without a bound";
    EXPECT_EQ(describe(answer), "404 IPA not found");
    releaseUntilNothingWrittenOff(disk, *runner, target);
    runner->stop();
}

// Signing an Android build's links hashes its APKs: on a disk that does not answer that is a step
// of the runner, answered at its bound with the build's folder.
TEST_F(AppBuildInstallHandlersTest, AnInstallLinkWhoseApkDoesNotAnswerIsRefusedAtItsBoundWithTheBuildsFolder) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    const auto runner = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});
    AndroidService::Dependencies dependencies{DiskCheckedExecutor::over(io), nullptr, nullptr, disk.root(), "mac-1",
                                              &tokens, "relay.example"};
    dependencies.diskWork = runner;
    const auto service = AndroidService::make(dependencies);
    const auto backed = disk.backing() / "android-builds" / "shop-0000" / installBuildId;
    v1::android::Build build;
    build.set_build_id(installBuildId);
    build.set_status(v1::android::BUILD_STATUS_SUCCESS);
    std::filesystem::create_directories(backed / "artifacts");
    std::ofstream(backed / "artifacts" / "app.apk", std::ios::binary) << std::string(500, 'a');
    auto* artifact = build.add_artifacts();
    artifact->set_name("app.apk");
    artifact->set_size_bytes(500);
    artifact->set_sha256(identity::InstallArtifactToken::fileSHA256Hex(backed / "artifacts" / "app.apk"));
    AndroidBuildStore::writeBuildRecord(build, backed);
    disk.hang("open", std::string("/android-builds/shop-0000/") + installBuildId + "/artifacts/app.apk");
    SecondStepExpirer expirer(disk);  // the signing is the second step
    v1::android::PrepareInstallRequest request;
    request.set_build_id(installBuildId);
    std::string refusal = "signed";
    try {
        await(service->prepareInstall(request, "user-1", std::string("phone-1")));
    } catch (const DiskWorkError& error) {
        refusal = std::string(bus::wireString(error.code())) + ": " + error.what();
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    expirer.thread.join();
    EXPECT_TRUE(expirer.blocked);
    EXPECT_TRUE(expirer.bounded) << "the signing waited on the APK without a bound";
    const auto folder = (disk.root() / "android-builds" / "shop-0000" / installBuildId).string();
    EXPECT_EQ(refusal, "UNAVAILABLE: " + DiskWorkRunner::unansweredText(folder, buildRecordsBound));
    releaseUntilNothingWrittenOff(disk, *runner, folder);
    runner->stop();
}

}  // namespace
}  // namespace tamzil::host::testing
