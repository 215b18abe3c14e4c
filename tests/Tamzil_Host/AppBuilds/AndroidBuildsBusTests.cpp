// The android family end to end: a paired phone's calls over a real nats-server with JetStream, builds run through
// gradlew fixtures, log and status events on the phone's stream subject, index items and the stored records.
#include "Tamzil_Host/AppBuilds/AndroidDiscovery.hpp"
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/AppBuilds/BuildToolRun.hpp"
#include "tests/Tamzil_Host/AppBuilds/AndroidFakeProject.hpp"
#include "tests/Tamzil_Host/AppBuilds/AppBuildsBusTestSupport.hpp"

namespace tamzil::host::testing {
namespace {

namespace aw = v1::android;

class AndroidBuildsBusTest : public AppBuildsBusTest {
protected:
    std::filesystem::path root = folder.path() / "work" / "My Shop";
    AndroidFakeProject project{root, "rootProject.name = \"Shop\"\ninclude(\":app\")\n", {"app"}};
    std::shared_ptr<AndroidService> service = AndroidService::make(serviceDependencies());

    AndroidService::Dependencies serviceDependencies() {
        AndroidService::Dependencies dependencies{serviceExecutor(), late.get(), &logger, support, hostId, &tokens,
                                                  "relay.example"};
        dependencies.diskWork = diskWork;
        return dependencies;
    }

    AndroidBuildsBusTest() : AppBuildsBusTest("android") {}

    asio::awaitable<void> bringUp() { co_await bringUpWith(service->methodTable()); }

    aw::BuildRequest buildRequest(std::string module = "", std::string variant = "") const {
        aw::BuildRequest request;
        request.mutable_workspace()->set_cwd(root.string());
        request.set_project_path(".");
        request.set_module_path(std::move(module));
        request.set_variant(std::move(variant));
        return request;
    }

    asio::awaitable<aw::Build> start(aw::BuildRequest request) {
        const std::string reply = co_await call("start_build", request.SerializeAsString());
        co_return proto::decode<aw::BuildResponse>(reply).build();
    }

    static std::string idPayload(const std::string& buildId) {
        aw::CancelBuildRequest request;
        request.set_build_id(buildId);
        return request.SerializeAsString();
    }

    struct StreamSeen {
        std::vector<std::string> logs;
        std::string text;
        aw::BuildStatusEvent status;
    };
    asio::awaitable<StreamSeen> untilStatus() {
        StreamSeen seen;
        for (;;) {
            const bus::BusMessage message = co_await next(*streamEvents);
            if (message.header("X-Android-Event") == "status") {
                seen.status = proto::decode<aw::BuildStatusEvent>(message.payload);
                co_return seen;
            }
            const auto event = proto::decode<aw::BuildLogEvent>(message.payload);
            seen.logs.push_back(std::to_string(event.seq()) + " " + aw::BuildPhase_Name(event.phase()));
            seen.text += event.chunk();
        }
    }

    asio::awaitable<aw::BuildIndexEvent> nextIndex() {
        const bus::BusMessage message = co_await next(*indexItems);
        co_return proto::decode<aw::BuildIndexEvent>(message.payload);
    }

    // Starts a build and reads its created item, its stream up to the status and its updated item.
    asio::awaitable<aw::Build> buildToEnd(aw::BuildRequest request, StreamSeen* seenOut = nullptr) {
        const aw::Build first = co_await start(std::move(request));
        co_await nextIndex();
        StreamSeen seen = co_await untilStatus();
        const aw::BuildIndexEvent updated = co_await nextIndex();
        if (updated.build_id() != first.build_id()) throw std::runtime_error("another build's item");
        if (seenOut) *seenOut = std::move(seen);
        co_return updated.build();
    }

    std::filesystem::path keyFolder() const {
        return support / "android-builds" / AndroidBuildStore::workspaceKey(AndroidDiscovery::resolvedRoot(root));
    }
};

// A start whose look at its project hangs, and a listing whose read of a project's files hangs
// (the workspace itself answers), leave the loop and the service's strand free, so a cancel is
// answered meanwhile; each is answered at its step's bound with the workspace's path.
TEST_F(AndroidBuildsBusTest, ACallWhoseProjectDoesNotAnswerLeavesTheLoopFreeAndIsAnsweredWithItsPath) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    const AndroidFakeProject hung{disk.backing() / "Shop", "rootProject.name = \"Shop\"\ninclude(\":app\")\n", {"app"}};
    const std::string cwd = std::filesystem::canonical(disk.root()).string() + "/Shop";
    aw::BuildRequest request = buildRequest();
    request.mutable_workspace()->set_cwd(cwd);
    aw::ListRequest listing;
    listing.mutable_workspace()->set_cwd(cwd);
    const struct {
        const char* method;
        std::string payload;
        const char* hung;
    } cases[] = {
        {"start_build", request.SerializeAsString(), "getattr"},
        {"list_projects", listing.SerializeAsString(), "open,read"},
    };
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        for (const auto& c : cases) {
            platform::TimerClock::Hold hold;
            disk.hang(c.hung, "/Shop/settings.gradle.kts");
            std::optional<std::string> answered;
            asio::co_spawn(io, outcomeInto(c.method, c.payload, &answered), asio::detached);
            co_await waitUntil([&] { return disk.blocked() > 0; });
            const std::string cancelled = co_await outcome("cancel_build", idPayload("missing"));
            EXPECT_EQ(cancelled, "NOT_FOUND: no running build: missing") << c.method;
            EXPECT_FALSE(answered) << c.method << " answered before its bound";
            // The workspace's check, then the project's step (the listing resolves its root between them).
            co_await expireWhenBegun(hold, DiskWorkRunner::boundWaitName, c.method == std::string("start_build") ? 2 : 3);
            co_await waitUntil([&] { return answered.has_value(); });
            disk.release();
            co_await untilNoStepIsWrittenOffOn(disk.root());
            EXPECT_EQ(*answered, "UNAVAILABLE: " + DiskWorkRunner::unansweredText(cwd, workspaceCheckBound)) << c.method;
        }
        EXPECT_EQ(hung.calls(), std::vector<std::string>());
    });
}

// A cancel's, a delete's and an install's look-up of a stored build whose state folder hangs
// leaves the service's strand free, so a start's refusal is answered meanwhile; each is answered
// at its step's bound with the builds folder's path.
TEST_F(AndroidBuildsBusTest, ACallWhoseStateFolderDoesNotAnswerLeavesTheStrandFreeAndIsAnsweredWithItsPath) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "support" / "android-builds" / "key" / BuildFolders::staging);
    auto dependencies = serviceDependencies();
    dependencies.supportDirectory = disk.root() / "support";
    const auto hungService = AndroidService::make(std::move(dependencies));
    const std::string builds = (disk.root() / "support" / "android-builds").string();
    auto refused = buildRequest();
    refused.set_project_path("/abs");
    const std::string buildId = BuildFolders::newBuildId();
    // The look-up's step, then the start's workspace check and its look at the project.
    HungStateFolderCalls calls{
        {}, refused.SerializeAsString(), "INVALID_ARGUMENT: project_path must be workspace-relative", 3, builds};
    for (const char* method : {"cancel_build", "delete_build", "prepare_install"}) calls.calls.emplace_back(method, idPayload(buildId));
    run([&]() -> asio::awaitable<void> {
        co_await bringUpWith(hungService->methodTable());
        co_await eachIsAnsweredWithItsPathMeanwhile(disk, calls);
    });
}

// A build whose record write or promotion hangs on the state folder ends failed, its message
// naming the staging folder the step waits on, while the family's strand answers a start's
// refusal meanwhile. The written-off step, once the disk answers again, moves nothing into place;
// one answered while its rename was in the kernel says so, and its folder may land.
TEST_F(AndroidBuildsBusTest, ABuildWhoseStateFolderHangsAtItsEndFailsWithItsPathWhileTheStrandServes) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    const auto key = AndroidBuildStore::workspaceKey(AndroidDiscovery::resolvedRoot(root));
    const std::string keyInMount = "/support/android-builds/" + key;
    auto refused = buildRequest();
    refused.set_project_path("/abs");
    const std::string refusedStart = refused.SerializeAsString();
    run([&]() -> asio::awaitable<void> {
        auto dependencies = serviceDependencies();
        dependencies.supportDirectory = disk.root() / "support";
        service = AndroidService::make(std::move(dependencies));
        co_await bringUp();
        for (const auto& c : hungBuildEnds()) {
            project.setScenario("GRADLE_GATE=1");
            const aw::Build first = co_await start(buildRequest());
            EXPECT_EQ((co_await nextIndex()).change(), aw::BuildIndexEvent::CHANGE_CREATED);
            co_await waitUntil([&] { return project.waiting(); });
            const auto staging = disk.root() / "support" / "android-builds" / key / BuildFolders::staging / first.build_id();
            const auto sawItsEnd = [&]() -> asio::awaitable<void> {
                const StreamSeen seen = co_await untilStatus();
                EXPECT_EQ(seen.status.status(), aw::BUILD_STATUS_FAILED) << c.hung;
                EXPECT_EQ(seen.status.error_code(), aw::ANDROID_ERROR_ARTIFACT_INVALID) << c.hung;
                EXPECT_EQ(seen.status.error_message(),
                          "failed to promote build: " + DiskWorkRunner::unansweredText(staging.string(), buildRecordsBound) +
                              underWayText(c))
                    << c.hung;
                const aw::BuildIndexEvent updated = co_await nextIndex();
                EXPECT_EQ(updated.build().status(), aw::BUILD_STATUS_FAILED) << c.hung;
                EXPECT_EQ(updated.revision(), 3) << c.hung;
            };
            // Named first: a co_awaited call's arguments hold no temporaries.
            const std::string hungPath = keyInMount + c.below + first.build_id();
            const std::function<void()> openGate = [&] { project.release(); };
            const std::function<asio::awaitable<void>()> checkEnd = sawItsEnd;
            const std::string operations = c.hung;
            const std::string refusal = "INVALID_ARGUMENT: project_path must be workspace-relative";
            co_await endHungBuild(disk, operations, hungPath, c.pathAlone, openGate, refusedStart, refusal, checkEnd);
            if (c.recordAbandoned) {
                v1::android::Build staged;
                EXPECT_TRUE(BuildRecordFile::read(disk.backing() / "support" / "android-builds" / key / BuildFolders::staging /
                                                      first.build_id(),
                                                  staged));
                EXPECT_EQ(staged.status(), aw::BUILD_STATUS_BUILDING);
            }
            EXPECT_EQ(std::filesystem::exists(disk.backing() / "support" / "android-builds" / key / first.build_id()),
                      c.landsLater)
                << c.hung;
        }
    });
}

TEST_F(AndroidBuildsBusTest, StartBuildRefusesWhatItCannotBuild) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        std::filesystem::create_directories(root / "empty");
        AndroidFakeProject::writeFile(root / "nowrapper/settings.gradle", "");
        const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
            {"/abs", "", "", "INVALID_ARGUMENT: project_path must be workspace-relative"},
            {"../x", "", "", "INVALID_ARGUMENT: project_path escapes workspace root"},
            {"empty", "", "", "NOT_FOUND: Gradle settings file not found"},
            {"nowrapper", "", "", "NOT_FOUND: Gradle Wrapper not found"},
            {".", "app", "", "INVALID_ARGUMENT: module_path is invalid"},
            {".", ":a::b", "", "INVALID_ARGUMENT: module_path is invalid"},
            {".", "", "2debug", "INVALID_ARGUMENT: variant is invalid"},
        };
        for (const auto& [path, module, variant, expected] : cases) {
            auto request = buildRequest(module, variant);
            request.set_project_path(path);
            EXPECT_EQ(co_await outcome("start_build", request.SerializeAsString()), expected) << path << module << variant;
        }
        EXPECT_TRUE(project.calls().empty());
    });
}

TEST_F(AndroidBuildsBusTest, ASuccessfulBuildCollectsItsApksAndSupersedesTheSameVersion) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        StreamSeen seen;
        const aw::Build done = co_await buildToEnd(buildRequest(), &seen);
        EXPECT_EQ(seen.status.status(), aw::BUILD_STATUS_SUCCESS) << seen.status.error_message() << seen.text;
        EXPECT_EQ(project.calls(), std::vector<std::string>{":app:assembleDebug|--console=plain"});
        if (seen.logs.empty()) throw std::runtime_error("no log events");
        EXPECT_EQ(seen.logs.front(), "1 BUILD_PHASE_GRADLE");
        EXPECT_EQ(seen.logs.back(), std::to_string(seen.logs.size()) + " BUILD_PHASE_COLLECT");
        EXPECT_NE(seen.text.find("> Task :app:assembleDebug"), std::string::npos);
        EXPECT_NE(seen.text.find("\nCollecting APK artifacts\xE2\x80\xA6\n"), std::string::npos);

        EXPECT_EQ(done.status(), aw::BUILD_STATUS_SUCCESS);
        EXPECT_EQ(done.revision(), 2);
        EXPECT_EQ(done.package_name(), "com.example.shop");
        EXPECT_EQ(done.version_name(), "1.4.0");
        EXPECT_EQ(done.version_code(), 17);
        EXPECT_EQ(done.build_key(), "com.example.shop.1.4.0.17.:app.debug");
        EXPECT_EQ(done.project_path(), ".");
        if (done.artifacts_size() != 2) throw std::runtime_error("two artifacts expected");
        EXPECT_EQ(done.artifacts(0).name(), "app-arm64-debug.apk");
        EXPECT_EQ(done.artifacts(1).name(), "app-x86-debug.apk");
        EXPECT_EQ(done.artifacts(1).size_bytes(), 9);
        EXPECT_EQ(done.artifacts(1).sha256(),
                  identity::InstallArtifactToken::fileSHA256Hex(keyFolder() / done.build_id() / "artifacts/app-x86-debug.apk"));
        EXPECT_EQ(done.size_bytes(), 9 + 9);
        EXPECT_TRUE(std::filesystem::is_empty(keyFolder() / ".staging"));

        // The same package, version code, module and variant: the older build goes first.
        const aw::Build second = co_await start(buildRequest(":app", "debug"));
        co_await nextIndex();
        const aw::BuildIndexEvent superseded = co_await nextIndex();
        EXPECT_EQ(superseded.change(), aw::BuildIndexEvent::CHANGE_DELETED);
        EXPECT_EQ(superseded.build_id(), done.build_id());
        EXPECT_EQ(superseded.revision(), 3);
        const aw::BuildIndexEvent updated = co_await nextIndex();
        EXPECT_EQ(updated.build_id(), second.build_id());
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / done.build_id()));
        // Another version code stays beside it.
        project.setScenario("VERSION_CODE=18");
        const aw::Build third = co_await buildToEnd(buildRequest());
        EXPECT_TRUE(std::filesystem::exists(keyFolder() / second.build_id()));
        EXPECT_TRUE(std::filesystem::exists(keyFolder() / third.build_id()));
        co_await waitForLine("[android] build succeeded", R"("artifacts":"2")");
    });
}

TEST_F(AndroidBuildsBusTest, FailuresCarryTheirClassAndMessage) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        struct Case {
            std::string scenario;
            aw::AndroidError code;
            std::string message;
        };
        const std::string exited = "Gradle :app:assembleDebug exited ";
        const std::vector<Case> cases = {
            {"GRADLE_EXIT=1; GRADLE_OUTPUT='SDK location not found.'", aw::ANDROID_ERROR_TOOLCHAIN_MISSING, exited + "1"},
            {"GRADLE_EXIT=1; GRADLE_OUTPUT='Keystore file not found'", aw::ANDROID_ERROR_SIGNING_FAILED, exited + "1"},
            {"GRADLE_EXIT=3", aw::ANDROID_ERROR_GRADLE_FAILED, exited + "3"},
            {"METADATA='{\"variantName\":\"release\",\"elements\":[]}'", aw::ANDROID_ERROR_ARTIFACT_MISSING,
             "Gradle succeeded but produced no APK metadata for variant 'debug'"},
            {"METADATA='{\"variantName\":\"debug\",\"elements\":[{\"outputFile\":\"../other.apk\"},{\"outputFile\":\"x.aab\"}]}'",
             aw::ANDROID_ERROR_ARTIFACT_MISSING, "Gradle succeeded but produced no installable APK"},
            {"METADATA='{\"variantName\":\"debug\",\"elements\":[{\"outputFile\":\"app-x86-debug.apk\"},"
             "{\"outputFile\":\"./app-x86-debug.apk\"}]}'",
             aw::ANDROID_ERROR_ARTIFACT_INVALID, "duplicate APK name: app-x86-debug.apk"},
        };
        for (const auto& c : cases) {
            project.setScenario(c.scenario);
            const aw::Build done = co_await buildToEnd(buildRequest());
            EXPECT_EQ(done.status(), aw::BUILD_STATUS_FAILED) << c.scenario;
            EXPECT_EQ(done.error_code(), c.code) << c.scenario;
            EXPECT_EQ(done.error_message(), c.message) << c.scenario;
            EXPECT_EQ(done.revision(), 2);
            EXPECT_TRUE(std::filesystem::exists(keyFolder() / done.build_id() / "build.json"));
        }
        co_await waitForLine("[android] build failed", R"("code":"toolchainMissing")");
    });
}

// The service, with the Gradle wrapper run by a shell the test names.
class AndroidServiceWithShell final : public AndroidService {
public:
    static std::shared_ptr<AndroidService> make(Dependencies dependencies, std::filesystem::path shell) {
        return ready(std::shared_ptr<AndroidService>(new AndroidServiceWithShell(std::move(dependencies), std::move(shell))));
    }
    std::filesystem::path gradleShell() const override { return shell_; }

private:
    AndroidServiceWithShell(Dependencies dependencies, std::filesystem::path shell)
        : AndroidService(std::move(dependencies)), shell_(std::move(shell)) {}

    std::filesystem::path shell_;
};

TEST_F(AndroidBuildsBusTest, AShellThatCannotStartFailsTheBuildWithItsLaunchLine) {
    run([&]() -> asio::awaitable<void> {
        service = AndroidServiceWithShell::make(serviceDependencies(), folder.path() / "no-shell");
        co_await bringUp();
        StreamSeen seen;
        const aw::Build done = co_await buildToEnd(buildRequest(), &seen);
        EXPECT_EQ(done.status(), aw::BUILD_STATUS_FAILED);
        EXPECT_EQ(done.error_code(), aw::ANDROID_ERROR_GRADLE_FAILED);
        EXPECT_EQ(done.error_message(), "Gradle :app:assembleDebug exited -1");
        EXPECT_EQ(seen.text, "failed to launch Gradle Wrapper: No such file or directory\n");
        EXPECT_EQ(seen.logs, std::vector<std::string>{"1 BUILD_PHASE_GRADLE"});
        EXPECT_TRUE(project.calls().empty());
    });
}

TEST_F(AndroidBuildsBusTest, AGradleRunPastItsTimeLimitIsEndedWithItsGroupAndFails) {
    run([&]() -> asio::awaitable<void> {
        auto dependencies = serviceDependencies();
        dependencies.toolTimeLimit = 300ms;
        service = AndroidService::make(dependencies);
        co_await bringUp();
        project.setScenario("GRADLE_HANG=1");
        // The limit passes on the held clock once the tool has set its trap, the kill grace once the trap ran.
        platform::TimerClock::Hold hold;
        const aw::Build first = co_await start(buildRequest());
        co_await nextIndex();
        co_await waitUntil([&] { return project.waiting(); });
        co_await expireWhenBegun(hold, BuildToolRun::timeLimitWaitName);
        co_await waitUntil([&] { return std::filesystem::exists(root / "gradle-termed"); });
        co_await expireWhenBegun(hold, "kill grace");
        const StreamSeen seen = co_await untilStatus();
        const aw::Build done = (co_await nextIndex()).build();
        EXPECT_EQ(done.build_id(), first.build_id());
        // SIGTERM reached the whole group; the shell that outlived it got SIGKILL.
        EXPECT_EQ(done.status(), aw::BUILD_STATUS_FAILED);
        EXPECT_EQ(done.error_code(), aw::ANDROID_ERROR_GRADLE_FAILED);
        EXPECT_EQ(done.error_message(), "Gradle :app:assembleDebug exited 9");
        EXPECT_NE(seen.text.find("gradle ignored TERM"), std::string::npos) << seen.text;
        const int member = project.waitingChild();
        co_await waitUntil([member] { return processGone(member); });
    });
}

TEST_F(AndroidBuildsBusTest, CancelDeleteAndRequestIdsFollowTheRecords) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        project.setScenario("GRADLE_WAIT=1");
        auto request = buildRequest();
        request.set_request_id("req-9");
        const aw::Build first = co_await start(request);
        co_await nextIndex();
        co_await waitUntil([&] { return project.waiting(); });
        EXPECT_EQ((co_await start(request)).build_id(), first.build_id());
        EXPECT_EQ(co_await outcome("delete_build", idPayload(first.build_id())), "CONFLICT: build is running — cancel_build first");
        EXPECT_EQ(co_await outcome("cancel_build", idPayload(first.build_id())), "ok");
        const StreamSeen seen = co_await untilStatus();
        EXPECT_EQ(seen.status.status(), aw::BUILD_STATUS_CANCELED);
        EXPECT_NE(seen.text.find("gradle terminated"), std::string::npos);
        const aw::BuildIndexEvent ended = co_await nextIndex();
        EXPECT_EQ(ended.build().status(), aw::BUILD_STATUS_CANCELED);
        EXPECT_EQ(ended.revision(), 2);
        EXPECT_EQ(co_await outcome("cancel_build", idPayload(first.build_id())), "NOT_FOUND: no running build: " + first.build_id());
        // The request id keeps answering the stored record while it exists.
        EXPECT_EQ((co_await start(request)).status(), aw::BUILD_STATUS_CANCELED);

        EXPECT_EQ(co_await outcome("delete_build", idPayload(first.build_id())), "ok");
        const aw::BuildIndexEvent deleted = co_await nextIndex();
        EXPECT_EQ(deleted.change(), aw::BuildIndexEvent::CHANGE_DELETED);
        EXPECT_EQ(deleted.revision(), 3);
        EXPECT_EQ(co_await outcome("delete_build", idPayload("../x")), "NOT_FOUND: build not found: ../x");

        // A record a stopped host left building: cancel turns it canceled and promotes it.
        const std::string stale = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
        aw::Build staleRecord;
        staleRecord.set_build_id(stale);
        staleRecord.set_status(aw::BUILD_STATUS_BUILDING);
        staleRecord.set_revision(1);
        AndroidBuildStore::writeBuildRecord(staleRecord, keyFolder() / ".staging" / stale);
        aw::BuildsRequest listing;
        listing.mutable_workspace()->set_cwd(root.string());
        EXPECT_EQ(proto::decode<aw::BuildsResponse>(co_await call("list_builds", listing.SerializeAsString())).builds_size(), 1);
        EXPECT_EQ(co_await outcome("cancel_build", idPayload(stale)), "ok");
        const aw::BuildIndexEvent closed = co_await nextIndex();
        EXPECT_EQ(closed.build().status(), aw::BUILD_STATUS_CANCELED);
        EXPECT_EQ(closed.revision(), 2);
        EXPECT_TRUE(std::filesystem::exists(keyFolder() / stale / "build.json"));
        // After the deletion the same request id starts a new build.
        project.setScenario("");
        const aw::Build fresh = co_await start(request);
        EXPECT_NE(fresh.build_id(), first.build_id());
        co_await nextIndex();
        EXPECT_EQ((co_await untilStatus()).status.status(), aw::BUILD_STATUS_SUCCESS);
        co_await nextIndex();
    });
}

// The build is the user's: it goes on to its end and its record tells the phones; only the
// log to the device whose trust ended stops.
TEST_F(AndroidBuildsBusTest, ABuildWhoseDevicesTrustEndedGoesOnWithoutStreamingToIt) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        project.setScenario("GRADLE_GATE=1");
        const aw::Build first = co_await start(buildRequest());
        co_await nextIndex();
        co_await waitUntil([&] { return project.waiting(); });
        EXPECT_EQ(proto::decode<aw::BuildLogEvent>((co_await next(*streamEvents)).payload).seq(), 1);
        EXPECT_EQ(service->events().stopStreamsTo("user-1", "phone-2"), 0u);
        EXPECT_EQ(service->events().stopStreamsTo("user-1", phoneId), 1u);
        project.release();
        const aw::BuildIndexEvent ended = co_await nextIndex();
        EXPECT_EQ(ended.build_id(), first.build_id());
        EXPECT_EQ(ended.build().status(), aw::BUILD_STATUS_SUCCESS);
        co_await late->publishStream("user-1", streamSubject, "marker", {});
        EXPECT_EQ((co_await next(*streamEvents)).payload, "marker");
    });
}

TEST_F(AndroidBuildsBusTest, ACancelWhileTheApksAreCollectedEndsTheBuildCanceled) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        // Copying and hashing this outlasts a cancel's way over the bus by far.
        project.setScenario("APK_SIZE=256M");
        const aw::Build first = co_await start(buildRequest());
        co_await nextIndex();
        for (;;) {
            const bus::BusMessage message = co_await next(*streamEvents);
            if (message.header("X-Android-Event") == "status") throw std::runtime_error("ended before its collection was seen");
            if (proto::decode<aw::BuildLogEvent>(message.payload).phase() == aw::BUILD_PHASE_COLLECT) break;
        }
        EXPECT_EQ(co_await outcome("cancel_build", idPayload(first.build_id())), "ok");
        const StreamSeen seen = co_await untilStatus();
        EXPECT_EQ(seen.status.status(), aw::BUILD_STATUS_CANCELED);
        const aw::BuildIndexEvent ended = co_await nextIndex();
        EXPECT_EQ(ended.build().status(), aw::BUILD_STATUS_CANCELED);
        EXPECT_EQ(ended.build().artifacts_size(), 0);
        EXPECT_EQ(ended.revision(), 2);
    });
}

TEST_F(AndroidBuildsBusTest, ProjectListingsAndInstallLinksAnswerOverTheBus) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        aw::ListRequest listing;
        listing.mutable_workspace()->set_cwd(root.string());
        const auto listed = proto::decode<aw::ListResponse>(co_await call("list_projects", listing.SerializeAsString()));
        if (listed.projects_size() != 1) throw std::runtime_error("one project listed");
        EXPECT_EQ(listed.projects(0).path(), ".");
        EXPECT_EQ(listed.projects(0).name(), "Shop");
        EXPECT_EQ(listed.projects(0).default_module_path(), ":app");

        const aw::Build built = co_await buildToEnd(buildRequest());
        aw::PrepareInstallRequest install;
        install.set_build_id(built.build_id());
        const auto prepared = proto::decode<aw::PrepareInstallResponse>(co_await call("prepare_install", install.SerializeAsString()));
        if (prepared.artifacts_size() != 2) throw std::runtime_error("two install links");
        EXPECT_EQ(prepared.package_name(), "com.example.shop");
        EXPECT_EQ(prepared.version_code(), 17);
        EXPECT_EQ(prepared.artifacts(1).sha256(), built.artifacts(1).sha256());
        const std::string prefix = std::string("https://ota-") + hostId + ".relay.example/android-install/" + built.build_id() + "/app-x86-debug.apk?token=";
        EXPECT_EQ(prepared.artifacts(1).url().rfind(prefix, 0), 0u) << prepared.artifacts(1).url();
        co_await waitForLine("[android] install artifacts ready", R"("artifacts":"2")");

        project.setScenario("GRADLE_EXIT=1");
        aw::PrepareInstallRequest failed;
        failed.set_build_id((co_await buildToEnd(buildRequest())).build_id());
        aw::ListRequest missing;
        missing.mutable_workspace()->set_cwd((folder.path() / "missing").string());
        AndroidFakeProject::writeFile(keyFolder() / built.build_id() / "artifacts/app-x86-debug.apk", "rebuilt");
        const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
            {"list_projects", missing.SerializeAsString(), "NOT_FOUND: workspace cwd does not exist"},
            {"prepare_install", "", "INVALID_ARGUMENT: build_id is required"},
            {"prepare_install", idPayload("../x"), "NOT_FOUND: build not found or not ready"},
            {"prepare_install", failed.SerializeAsString(), "NOT_FOUND: build not found or not ready"},
            {"prepare_install", install.SerializeAsString(), "CONFLICT: install artifact changed after build"},
            {"cancel_build", "", "INVALID_ARGUMENT: build_id is required"},
            {"assemble", "", "UNSUPPORTED: unknown android method: assemble"},
        };
        for (const auto& [method, payload, expected] : cases) {
            const std::string result = co_await outcome(method, payload);
            EXPECT_EQ(result.substr(0, expected.size()), expected) << method << " " << result;
        }
    });
}

}  // namespace
}  // namespace tamzil::host::testing
