// The xcode family end to end: a paired phone's calls over a real nats-server with JetStream, builds run by a
// fake xcodebuild, log and status events on the phone's stream subject, index items, the notification.
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/AppBuilds/BuildToolRun.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "tests/Tamzil_Host/AppBuilds/AppBuildsBusTestSupport.hpp"
#include "tests/Tamzil_Host/AppBuilds/BuiltPropertyListReader.hpp"
#include "tests/Tamzil_Host/AppBuilds/XcodeFakeTool.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::host::testing {
namespace {

namespace xw = v1::xcode;


class XcodeBuildsBusTest : public AppBuildsBusTest {
protected:
    XcodeFakeTool tools{folder.path() / "tools"};
    std::filesystem::path root = folder.path() / "work" / "Demo App";
    std::shared_ptr<XcodeService> service = XcodeService::make(serviceDependencies());

    XcodeService::Dependencies serviceDependencies() {
        XcodeService::Dependencies dependencies{serviceExecutor(), late.get(), &logger, support, hostId, &tokens,
                                                "https://links.example/ota/"};
        dependencies.propertyListReader = builtPropertyListReader();
        dependencies.diskWork = diskWork;
        return dependencies;
    }

    XcodeBuildsBusTest() : AppBuildsBusTest("xcode") { writeXcodeProject(root / "Demo.xcodeproj", {"Demo"}); }

    asio::awaitable<void> bringUp() { co_await bringUpWith(service->methodTable()); }

    static xw::BuildRequest buildRequest(std::string cwd, std::string projectPath = "Demo.xcodeproj",
                                         std::string scheme = "Demo") {
        xw::BuildRequest request;
        request.mutable_workspace()->set_cwd(std::move(cwd));
        request.set_project_path(std::move(projectPath));
        request.set_scheme(std::move(scheme));
        return request;
    }

    asio::awaitable<xw::Build> start(xw::BuildRequest request) {
        const std::string reply = co_await call("start_build", request.SerializeAsString());
        co_return proto::decode<xw::BuildResponse>(reply).build();
    }

    static std::string idPayload(const std::string& buildId) {
        xw::CancelBuildRequest request;
        request.set_build_id(buildId);
        return request.SerializeAsString();
    }

    // Every event on the stream subject up to the status event: "<seq> <phase>" per log event, then the status.
    struct StreamSeen {
        std::vector<std::string> logs;
        std::string text;
        xw::BuildStatusEvent status;
    };
    asio::awaitable<StreamSeen> untilStatus() {
        StreamSeen seen;
        for (;;) {
            const bus::BusMessage message = co_await next(*streamEvents);
            if (message.header("X-Xcode-Event") == "status") {
                seen.status = proto::decode<xw::BuildStatusEvent>(message.payload);
                co_return seen;
            }
            const auto event = proto::decode<xw::BuildLogEvent>(message.payload);
            seen.logs.push_back(std::to_string(event.seq()) + " " + xw::BuildPhase_Name(event.phase()));
            seen.text += event.chunk();
        }
    }

    asio::awaitable<xw::BuildIndexEvent> nextIndex() {
        const bus::BusMessage message = co_await next(*indexItems);
        co_return proto::decode<xw::BuildIndexEvent>(message.payload);
    }

    std::filesystem::path keyFolder() const { return support / "builds" / buildWorkspaceKeyOf(root); }
    static std::string buildWorkspaceKeyOf(const std::filesystem::path& path) { return XcodeBuildStore::workspaceKey(path); }

};

TEST_F(XcodeBuildsBusTest, StartBuildRefusesWhatItCannotBuild) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        std::filesystem::create_directories(root / "Pkg");
        std::ofstream(root / "Package.swift") << "";
        std::filesystem::create_directory_symlink(folder.path(), root / "Outside.xcodeproj");
        const std::string cwd = root.string();
        struct Case {
            xw::BuildRequest request;
            std::string outcome;
        };
        std::vector<Case> cases;
        cases.push_back({buildRequest(cwd, "Demo.xcodeproj", ""), "INVALID_ARGUMENT: scheme is required"});
        cases.push_back({buildRequest(cwd, " \t"), "INVALID_ARGUMENT: project_path is required"});
        cases.push_back({buildRequest(cwd, "/etc/Demo.xcodeproj"), "INVALID_ARGUMENT: project_path must be workspace-relative"});
        cases.push_back({buildRequest(cwd, "~/Demo.xcodeproj"), "INVALID_ARGUMENT: project_path must be workspace-relative"});
        cases.push_back({buildRequest(cwd, "../Demo.xcodeproj"), "INVALID_ARGUMENT: project_path escapes workspace root"});
        cases.push_back({buildRequest(cwd, "Outside.xcodeproj"), "INVALID_ARGUMENT: project_path escapes workspace root"});
        cases.push_back({buildRequest(cwd, "Package.swift"),
                         "INVALID_ARGUMENT: project_path must be a .xcodeproj or .xcworkspace (SPM packages are not "
                         "archiveable to an IPA)"});
        cases.push_back({buildRequest(cwd, "Other.xcworkspace"), "NOT_FOUND: project not found: Other.xcworkspace"});
        cases.push_back({buildRequest((folder.path() / "missing").string()), "NOT_FOUND: workspace cwd does not exist"});
        for (auto& c : cases) {
            const std::string result = co_await outcome("start_build", c.request.SerializeAsString());
            EXPECT_EQ(result.substr(0, c.outcome.size()), c.outcome) << c.request.project_path();
        }
        std::vector<std::string> noCalls;
        EXPECT_EQ(tools.calls(), noCalls);
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / ".staging") &&
                     !std::filesystem::is_empty(keyFolder() / ".staging"));
        // A stream subject outside the caller's device events is refused, as for every stream.
        bus::BusOutgoingHeaders headers{{"X-Stream-Subject", "device.event.user-2.phone-1.xcode"}};
        std::string refused;
        try {
            co_await phoneClient(true).call(hostId, "xcode.start_build", buildRequest(cwd).SerializeAsString(), headers,
                                            BusSeconds(5));
        } catch (const bus::BusError& error) {
            refused = error.detail();
        }
        EXPECT_EQ(refused, "stream subject escapes the caller's device.event namespace");
    });
}


// A start whose look at its project hangs, and a listing whose read of a project's files hangs
// (the workspace itself answers), leave the loop and the service's strand free, so a cancel is
// answered meanwhile; each is answered at its step's bound with the path it waits on.
TEST_F(XcodeBuildsBusTest, ACallWhoseProjectDoesNotAnswerLeavesTheLoopFreeAndIsAnsweredWithItsPath) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    writeXcodeProject(disk.backing() / "Demo.xcodeproj", {"Demo"});
    const std::string cwd = std::filesystem::canonical(disk.root()).string();
    xw::ListRequest listing;
    listing.mutable_workspace()->set_cwd(cwd);
    const struct {
        const char* method;
        std::string payload;
        const char* hung;
        const char* hungPath;
        std::string waitsOn;
    } cases[] = {
        {"start_build", buildRequest(cwd).SerializeAsString(), "getattr", "/Demo.xcodeproj", cwd + "/Demo.xcodeproj"},
        {"list_projects", listing.SerializeAsString(), "open,read", "/Demo.xcodeproj/project.pbxproj", cwd},
    };
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        for (const auto& c : cases) {
            platform::TimerClock::Hold hold;
            disk.hang(c.hung, c.hungPath);
            std::optional<std::string> answered;
            asio::co_spawn(io, outcomeInto(c.method, c.payload, &answered), asio::detached);
            co_await waitUntil([&] { return disk.blocked() > 0; });
            const std::string cancelled = co_await outcome("cancel_build", idPayload("missing"));
            EXPECT_EQ(cancelled, "NOT_FOUND: no such build: missing") << c.method;
            EXPECT_FALSE(answered) << c.method << " answered before its bound";
            // The workspace's check, then the project's step.
            co_await expireWhenBegun(hold, DiskWorkRunner::boundWaitName, 2);
            co_await waitUntil([&] { return answered.has_value(); });
            disk.release();
            co_await untilNoStepIsWrittenOffOn(disk.root());
            EXPECT_EQ(*answered, "UNAVAILABLE: " + DiskWorkRunner::unansweredText(c.waitsOn, workspaceCheckBound)) << c.method;
        }
        EXPECT_EQ(tools.calls(), std::vector<std::string>());
    });
}

// A cancel's, a delete's and an install link's look-up of a stored build whose state folder hangs
// leaves the service's strand free, so a start's refusal is answered meanwhile; each is answered
// at its step's bound with the builds folder's path.
TEST_F(XcodeBuildsBusTest, ACallWhoseStateFolderDoesNotAnswerLeavesTheStrandFreeAndIsAnsweredWithItsPath) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "support" / "builds" / "key" / BuildFolders::staging);
    auto dependencies = serviceDependencies();
    dependencies.supportDirectory = disk.root() / "support";
    const auto hungService = XcodeService::make(std::move(dependencies));
    const std::string builds = (disk.root() / "support" / "builds").string();
    xw::BuildRequest refused;
    refused.mutable_workspace()->set_cwd(root.string());
    refused.set_project_path("Demo.xcodeproj");
    const std::string buildId = BuildFolders::newBuildId();
    HungStateFolderCalls calls{{}, refused.SerializeAsString(), "INVALID_ARGUMENT: scheme is required", 2, builds};
    for (const char* method : {"cancel_build", "delete_build", "get_install_url"}) calls.calls.emplace_back(method, idPayload(buildId));
    run([&]() -> asio::awaitable<void> {
        co_await bringUpWith(hungService->methodTable());
        co_await eachIsAnsweredWithItsPathMeanwhile(disk, calls);
    });
}

// A build whose record write or promotion hangs on the state folder ends failed, its message
// naming the staging folder the step waits on, while the family's strand answers a start's
// refusal meanwhile. The written-off step, once the disk answers again, moves nothing into place;
// one answered while its rename was in the kernel says so, and its folder may land.
TEST_F(XcodeBuildsBusTest, ABuildWhoseStateFolderHangsAtItsEndFailsWithItsPathWhileTheStrandServes) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    const auto key = buildWorkspaceKeyOf(root);
    const std::string keyInMount = "/support/builds/" + key;
    xw::BuildRequest refused;
    refused.mutable_workspace()->set_cwd(root.string());
    refused.set_project_path("Demo.xcodeproj");
    const std::string refusedStart = refused.SerializeAsString();
    run([&]() -> asio::awaitable<void> {
        auto dependencies = serviceDependencies();
        dependencies.supportDirectory = disk.root() / "support";
        service = XcodeService::make(std::move(dependencies));
        co_await bringUp();
        for (const auto& c : hungBuildEnds()) {
            tools.setScenario("ARCHIVE_GATE=1");
            const xw::Build first = co_await start(buildRequest(root.string()));
            EXPECT_EQ((co_await nextIndex()).change(), xw::BuildIndexEvent::CHANGE_CREATED);
            co_await waitUntil([&] { return tools.archiveWaiting(); });
            const auto staging = disk.root() / "support" / "builds" / key / BuildFolders::staging / first.build_id();
            const auto sawItsEnd = [&]() -> asio::awaitable<void> {
                const StreamSeen seen = co_await untilStatus();
                EXPECT_EQ(seen.status.status(), xw::BUILD_STATUS_FAILED) << c.hung;
                EXPECT_EQ(seen.status.error_code(), xw::XCODE_ERROR_EXPORT_FAILED) << c.hung;
                EXPECT_EQ(seen.status.error_message(),
                          "promote failed: " + DiskWorkRunner::unansweredText(staging.string(), buildRecordsBound) +
                              underWayText(c))
                    << c.hung;
                const xw::BuildIndexEvent updated = co_await nextIndex();
                EXPECT_EQ(updated.build().status(), xw::BUILD_STATUS_FAILED) << c.hung;
                EXPECT_EQ(updated.revision(), 3) << c.hung;
                EXPECT_EQ(nlohmann::json::parse((co_await next(*notifications)).payload).at("kind"), "xcode.build_failed");
            };
            // Named first: a co_awaited call's arguments hold no temporaries.
            const std::string hungPath = keyInMount + c.below + first.build_id();
            const std::function<void()> openGate = [&] { tools.releaseArchive(); };
            const std::function<asio::awaitable<void>()> checkEnd = sawItsEnd;
            const std::string operations = c.hung;
            const std::string refusal = "INVALID_ARGUMENT: scheme is required";
            co_await endHungBuild(disk, operations, hungPath, c.pathAlone, openGate, refusedStart, refusal, checkEnd);
            if (c.recordAbandoned) {
                v1::xcode::Build staged;
                EXPECT_TRUE(BuildRecordFile::read(disk.backing() / "support" / "builds" / key / BuildFolders::staging /
                                                      first.build_id(),
                                                  staged));
                EXPECT_EQ(staged.status(), xw::BUILD_STATUS_BUILDING);
            }
            EXPECT_EQ(std::filesystem::exists(disk.backing() / "support" / "builds" / key / first.build_id()), c.landsLater)
                << c.hung;
        }
    });
}

TEST_F(XcodeBuildsBusTest, ASuccessfulBuildStreamsItsLogAndEndsPromotedAndAnnounced) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        tools.setScenario("BINARY_PLIST=1");
        auto request = buildRequest(root.string() + "/");
        request.set_method(xw::EXPORT_METHOD_AD_HOC);
        const xw::Build first = co_await start(request);
        EXPECT_EQ(first.status(), xw::BUILD_STATUS_BUILDING);
        EXPECT_EQ(first.revision(), 1);
        EXPECT_EQ(first.configuration(), "Release");
        const xw::BuildIndexEvent created = co_await nextIndex();
        EXPECT_EQ(created.change(), xw::BuildIndexEvent::CHANGE_CREATED);
        EXPECT_EQ(created.build_id(), first.build_id());

        const StreamSeen seen = co_await untilStatus();
        EXPECT_EQ(seen.status.status(), xw::BUILD_STATUS_SUCCESS) << seen.status.error_message() << "\n" << seen.text;
        if (seen.logs.empty()) throw std::runtime_error("no log events");
        EXPECT_EQ(seen.logs.front(), "1 BUILD_PHASE_ARCHIVE");
        EXPECT_EQ(seen.logs.back(), std::to_string(seen.logs.size()) + " BUILD_PHASE_EXPORT");
        EXPECT_NE(seen.text.find("Archiving "), std::string::npos);
        EXPECT_NE(seen.text.find("Exporting archive"), std::string::npos);

        const xw::BuildIndexEvent updated = co_await nextIndex();
        EXPECT_EQ(updated.change(), xw::BuildIndexEvent::CHANGE_UPDATED);
        EXPECT_EQ(updated.revision(), 2);
        const xw::Build& done = updated.build();
        EXPECT_EQ(done.bundle_id(), "com.example.demo");
        EXPECT_EQ(done.version(), "1.2");
        EXPECT_EQ(done.build_number(), "7");
        EXPECT_EQ(done.build_key(), "com.example.demo.1.2-7");
        EXPECT_EQ(done.size_bytes(), 11);
        EXPECT_GT(done.finished_at_ms(), 0);

        const auto notice = nlohmann::json::parse((co_await next(*notifications)).payload);
        EXPECT_EQ(notice.at("kind"), "xcode.build_succeeded");
        EXPECT_EQ(notice.at("title"), "Build succeeded");
        EXPECT_EQ(notice.at("body"), "Demo is ready to install");
        EXPECT_EQ(notice.at("deviceId"), phoneId);
        EXPECT_EQ(notice.at("dedupeKey"), first.build_id());
        EXPECT_EQ(notice.at("threadId"), "xcode-build:" + keyFolder().filename().string());
        const std::string link = notice.at("deepLink");
        EXPECT_EQ(link.rfind("tamzil://workspace/Demo%20App?deviceId=mac-1&cwd=/", 0), 0u) << link;
        EXPECT_NE(link.find("Demo%20App/&sheet=xcode&buildId=" + first.build_id()), std::string::npos) << link;

        // The layout: a promoted folder with the record, the IPA and the two icons, nothing else.
        const auto promoted = keyFolder() / first.build_id();
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(promoted)) names.insert(entry.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"Tamzil.ipa", "build.json", "icon-512.png", "icon-57.png"}));
        EXPECT_EQ(std::filesystem::file_size(promoted / "icon-57.png"), 100u);
        EXPECT_EQ(std::filesystem::file_size(promoted / "icon-512.png"), 900u);
        EXPECT_TRUE(std::filesystem::is_empty(keyFolder() / ".staging"));
        std::ifstream recordFile(promoted / "build.json");
        const auto record = nlohmann::json::parse(recordFile);
        EXPECT_EQ(record.at("status"), "BUILD_STATUS_SUCCESS");
        EXPECT_EQ(record.at("revision"), "2");

        // The three runs, their arguments as the pipeline gave them.
        const auto calls = tools.calls();
        if (calls.size() != 3) throw std::runtime_error("three xcodebuild runs expected");
        const std::string bundle = (root / "Demo.xcodeproj").string();
        const std::string staging = (keyFolder() / ".staging" / first.build_id()).string();
        EXPECT_EQ(calls[0], "-showBuildSettings|-json|-project|" + bundle +
                                "|-scheme|Demo|-configuration|Release|-destination|generic/platform=iOS");
        EXPECT_EQ(calls[1].rfind("-project|" + bundle + "|-scheme|Demo|-configuration|Release|-destination|generic/platform=iOS|"
                                 "-archivePath|" + staging + "/app.xcarchive|CURRENT_PROJECT_VERSION=", 0), 0u)
            << calls[1];
        const std::string archiveEnd = "|archive|-allowProvisioningUpdates";
        EXPECT_EQ(calls[1].substr(calls[1].size() - archiveEnd.size()), archiveEnd);
        EXPECT_EQ(calls[2], "-exportArchive|-archivePath|" + staging + "/app.xcarchive|-exportPath|" + staging +
                                "/export|-exportOptionsPlist|" + staging + "/ExportOptions.plist|-allowProvisioningUpdates");
        EXPECT_EQ(tools.lastExportOptions(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                  "<plist version=\"1.0\">\n<dict>\n  <key>method</key><string>release-testing</string>\n"
                  "  <key>signingStyle</key><string>automatic</string>\n  <key>teamID</key><string>TEAM123</string>\n"
                  "  <key>stripSwiftSymbols</key><true/>\n  <key>thinning</key><string>&lt;none&gt;</string>\n</dict>\n</plist>");

        xw::BuildsRequest listing;
        listing.mutable_workspace()->set_cwd(root.string());
        const auto listed = proto::decode<xw::BuildsResponse>(co_await call("list_builds", listing.SerializeAsString()));
        if (listed.builds_size() != 1) throw std::runtime_error("one build listed");
        EXPECT_EQ(listed.builds(0).build_id(), first.build_id());
        EXPECT_EQ(listed.builds(0).status(), xw::BUILD_STATUS_SUCCESS);
        co_await waitForLine("[xcode] build succeeded", R"("sizeBytes":"11")");
    });
}

std::size_t timeOutsBegun(const platform::TimerClock::Hold& hold) {
    const auto waits = hold.waits();
    return static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [](const auto& wait) {
        return wait.name == ProcessRunner::timeoutWaitName;
    }));
}

TEST_F(XcodeBuildsBusTest, EachFailureEndsWithItsCodeMessageAndPromotedRecord) {
    // The clock stands still for the whole table, so no settings query meets its limit but the one
    // that never ends, which steps past it. Its limit is short: a step past a long one would also
    // end the bus's own waits (a durable publish's acknowledgement, sent again, shows an index twice).
    platform::TimerClock::Hold hold;
    run([&]() -> asio::awaitable<void> {
        auto dependencies = serviceDependencies();
        dependencies.settingsTimeLimit = 2s;
        service = XcodeService::make(dependencies);
        co_await bringUp();
        struct Case {
            const char* scenario;
            xw::XcodeError code;
            std::string message;
            // The end of the log and the phase of its last event, when the case names them.
            std::string logEnd = {};
            std::string lastPhase = {};
            // Messages naming a temporary path are compared up to it.
            bool messagePrefix = false;
            std::int64_t revision = 2;
            // A failure record that could not be written leaves the first one.
            xw::BuildStatus storedStatus = xw::BUILD_STATUS_FAILED;
        };
        const auto sameMessage = [](const Case& c, const std::string& message) {
            return c.messagePrefix ? message.starts_with(c.message) : message == c.message;
        };
        const std::string scheme = "scheme 'Demo'";
        const std::string launchFailure = "failed to launch xcodebuild: No such file or directory\n";
        std::vector<Case> cases = {
            {"SETTINGS_EXIT=65", xw::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE,
             "could not read build settings for " + scheme + " (xcodebuild exited 65): no diagnostic output"},
            {"SETTINGS_EXIT=70; SETTINGS_STDERR='  error: No signing certificate found  '", xw::XCODE_ERROR_NO_SIGNING_IDENTITY,
             "could not read build settings for " + scheme + " (xcodebuild exited 70): error: No signing certificate found"},
            {"SETTINGS_JSON='{\"not\":\"an array\"}'", xw::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE,
             "xcodebuild returned invalid build settings for " + scheme},
            {"SETTINGS_JSON='[{\"buildSettings\":{\"WRAPPER_EXTENSION\":\"app\",\"DEVELOPMENT_TEAM\":\"\"}},"
             "{\"buildSettings\":{\"DEVELOPMENT_TEAM\":\"T2\"}}]'",
             xw::XCODE_ERROR_TEAM_NOT_SELECTED,
             "no DEVELOPMENT_TEAM on " + scheme + " — select a team in Xcode Signing & Capabilities"},
            {"ARCHIVE_EXIT=65; ARCHIVE_OUTPUT='Signing for Demo REQUIRES a Development Team.'",
             xw::XCODE_ERROR_TEAM_NOT_SELECTED, "xcodebuild archive exited 65"},
            {"ARCHIVE_EXIT=65; ARCHIVE_OUTPUT='Demo builds for the iOS SIMULATOR only'", xw::XCODE_ERROR_SIMULATOR_ONLY_SCHEME,
             "xcodebuild archive exited 65"},
            {"EXPORT_EXIT=70; EXPORT_OUTPUT='error: Method app-store is not supported'", xw::XCODE_ERROR_WRONG_EXPORT_METHOD,
             "xcodebuild -exportArchive exited 70"},
            {"EXPORT_EXIT=70; EXPORT_OUTPUT='No signing certificate; method not supported'",
             xw::XCODE_ERROR_NO_SIGNING_IDENTITY, "xcodebuild -exportArchive exited 70"},
            {"EXPORT_EXIT=1", xw::XCODE_ERROR_EXPORT_FAILED, "xcodebuild -exportArchive exited 1"},
            {"NO_APP=1", xw::XCODE_ERROR_EXPORT_FAILED, "archive contains no .app"},
            {"NO_PROFILE=1", xw::XCODE_ERROR_UNSIGNED_PRODUCT, "archived app has no embedded.mobileprovision"},
            {"NO_IPA=1", xw::XCODE_ERROR_EXPORT_FAILED, "export produced no .ipa"},
            {"VANISH_AFTER=settings", xw::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE, "xcodebuild archive exited -1", launchFailure,
             "BUILD_PHASE_ARCHIVE"},
            {"VANISH_AFTER=archive", xw::XCODE_ERROR_EXPORT_FAILED, "xcodebuild -exportArchive exited -1", launchFailure,
             "BUILD_PHASE_EXPORT"},
            {"SETTINGS_WAIT=1", xw::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE,
             "xcodebuild timed out while reading build settings for " + scheme},
            {"BLOCK_OPTIONS=1", xw::XCODE_ERROR_EXPORT_FAILED,
             "failed to write ExportOptions.plist: cannot write ExportOptions.plist"},
            {"BLOCK_IPA=1", xw::XCODE_ERROR_EXPORT_FAILED, "artifact collection failed: Is a directory"},
            {"BLOCK_RECORD=1", xw::XCODE_ERROR_EXPORT_FAILED, "promote failed: cannot write /", {}, {}, true, 3,
             xw::BUILD_STATUS_BUILDING},
        };
        for (const auto& c : cases) {
            tools.setScenario(c.scenario);
            const auto timeOutsBefore = timeOutsBegun(hold);
            const xw::Build first = co_await start(buildRequest(root.string()));
            co_await nextIndex();
            if (std::string_view(c.scenario) == "SETTINGS_WAIT=1")
                co_await expireWhenBegun(hold, ProcessRunner::timeoutWaitName, timeOutsBefore + 1);
            const StreamSeen seen = co_await untilStatus();
            EXPECT_EQ(seen.status.status(), xw::BUILD_STATUS_FAILED) << c.scenario;
            EXPECT_EQ(seen.status.error_code(), c.code) << c.scenario;
            EXPECT_TRUE(sameMessage(c, seen.status.error_message())) << c.scenario << ": " << seen.status.error_message();
            if (!c.logEnd.empty()) {
                EXPECT_TRUE(seen.text.ends_with(c.logEnd)) << seen.text;
                EXPECT_TRUE(seen.logs.back().ends_with(c.lastPhase)) << seen.logs.back();
            }
            const xw::BuildIndexEvent updated = co_await nextIndex();
            EXPECT_EQ(updated.revision(), c.revision) << c.scenario;
            EXPECT_EQ(updated.build().error_message(), seen.status.error_message());
            const auto notice = nlohmann::json::parse((co_await next(*notifications)).payload);
            EXPECT_EQ(notice.at("body"), "Demo failed to build — " + seen.status.error_message());
            EXPECT_EQ(notice.at("kind"), "xcode.build_failed");
            const auto record = XcodeBuildStore::readBuildRecord(keyFolder() / first.build_id());
            if (!record) throw std::runtime_error(std::string("no promoted record for ") + c.scenario);
            EXPECT_EQ(record->status(), c.storedStatus) << c.scenario;
        }
        // No tool at all: the settings query cannot start and reports its launch error.
        tools.setScenario("");
        std::filesystem::rename(tools.folder() / "xcodebuild", tools.folder() / "xcodebuild.away");
        co_await start(buildRequest(root.string()));
        co_await nextIndex();
        const StreamSeen unstarted = co_await untilStatus();
        EXPECT_EQ(unstarted.status.error_message(), "could not read build settings for " + scheme +
                                                        " (xcodebuild exited -1): cannot start " +
                                                        (tools.folder() / "xcodebuild").string() + ": No such file or directory");
        EXPECT_EQ(unstarted.status.error_code(), xw::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE);
        EXPECT_TRUE(unstarted.logs.empty());
        co_await waitForLine("[xcode] build failed", R"("code":"noSigningIdentity")");
        co_await waitForLine("[xcode] build failed", R"("code":"wrongExportMethod")");
    });
}

TEST_F(XcodeBuildsBusTest, AnArchivePastItsTimeLimitIsEndedWithItsGroupAndFails) {
    run([&]() -> asio::awaitable<void> {
        auto dependencies = serviceDependencies();
        dependencies.toolTimeLimit = 300ms;
        service = XcodeService::make(dependencies);
        co_await bringUp();
        tools.setScenario("ARCHIVE_HANG=1");
        // The limit passes on the held clock once the tool has set its trap, the kill grace once the trap ran.
        platform::TimerClock::Hold hold;
        const xw::Build first = co_await start(buildRequest(root.string()));
        co_await nextIndex();
        co_await waitUntil([&] { return tools.archiveWaiting(); });
        co_await expireWhenBegun(hold, BuildToolRun::timeLimitWaitName);
        co_await waitUntil([&] { return std::filesystem::exists(tools.folder() / "archive-termed"); });
        co_await expireWhenBegun(hold, "kill grace");
        const StreamSeen seen = co_await untilStatus();
        // SIGTERM reached the whole group; the tool that outlived it got SIGKILL.
        EXPECT_EQ(seen.status.status(), xw::BUILD_STATUS_FAILED);
        EXPECT_EQ(seen.status.error_message(), "xcodebuild archive exited 9");
        EXPECT_NE(seen.text.find("archive ignored TERM"), std::string::npos) << seen.text;
        const int member = tools.archiveChild();
        co_await waitUntil([member] { return processGone(member); });
        EXPECT_EQ((co_await nextIndex()).build().error_code(), xw::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE);
        EXPECT_TRUE(std::filesystem::exists(keyFolder() / first.build_id() / "build.json"));
    });
}

TEST_F(XcodeBuildsBusTest, DebugWorkspacesWithoutIconsOrVersionStillSucceed) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        std::filesystem::create_directories(root / "Demo.xcworkspace");
        tools.setScenario("NO_ICONS=1; NO_VERSION=1");
        auto request = buildRequest(root.string(), "Demo.xcworkspace/", "Demo");
        request.set_configuration("debug");
        request.set_method(xw::EXPORT_METHOD_AD_HOC);
        const xw::Build first = co_await start(request);
        EXPECT_EQ(first.configuration(), "debug");
        const StreamSeen seen = co_await untilStatus();
        EXPECT_EQ(seen.status.status(), xw::BUILD_STATUS_SUCCESS) << seen.status.error_message();
        co_await nextIndex();
        const xw::BuildIndexEvent updated = co_await nextIndex();
        EXPECT_EQ(updated.build().build_key(), "com.example.demo.-7");
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / first.build_id() / "icon-57.png"));
        EXPECT_EQ(tools.calls()[0].substr(0, 30), "-showBuildSettings|-json|-work");
        EXPECT_NE(tools.lastExportOptions().find("<key>method</key><string>development</string>"), std::string::npos);
    });
}

// The names a build goes by on the phone.
std::string xcodeBuildNames(const xw::Build& build) {
    return build.bundle_id() + "|" + build.version() + "|" + build.build_number() + "|" + build.build_key();
}

TEST_F(XcodeBuildsBusTest, InfoListValuesThatAreNotUtf8AreAbsentWhereverTheBuildIsNamed) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const xw::Build good = co_await start(buildRequest(root.string()));
        EXPECT_EQ((co_await untilStatus()).status.status(), xw::BUILD_STATUS_SUCCESS);
        co_await nextIndex();
        co_await nextIndex();

        // "caf\xE9", "10\xE9" and "7\xE9": Latin-1 bytes where UTF-8 belongs.
        tools.setScenario("BUNDLE_ID=$(printf 'caf\\351'); VERSION=$(printf '10\\351'); BUILD_NUMBER=$(printf '7\\351')");
        const xw::Build odd = co_await start(buildRequest(root.string()));
        EXPECT_EQ((co_await nextIndex()).change(), xw::BuildIndexEvent::CHANGE_CREATED);
        const StreamSeen seen = co_await untilStatus();
        EXPECT_EQ(seen.status.build_id(), odd.build_id());
        EXPECT_EQ(seen.status.status(), xw::BUILD_STATUS_SUCCESS) << seen.status.error_message();
        const xw::BuildIndexEvent updated = co_await nextIndex();
        EXPECT_EQ(updated.build_id(), odd.build_id());
        EXPECT_EQ(xcodeBuildNames(updated.build()), "|||.-");

        // The list and the record on disk name it as the index item does; the other build is as it was.
        xw::BuildsRequest listing;
        listing.mutable_workspace()->set_cwd(root.string());
        const auto listed = proto::decode<xw::BuildsResponse>(co_await call("list_builds", listing.SerializeAsString()));
        std::map<std::string, std::string> names;
        for (const auto& build : listed.builds()) names[build.build_id()] = xcodeBuildNames(build);
        EXPECT_EQ(names, (std::map<std::string, std::string>{{good.build_id(), "com.example.demo|1.2|7|com.example.demo.1.2-7"},
                                                             {odd.build_id(), "|||.-"}}));
        const auto record = XcodeBuildStore::readBuildRecord(keyFolder() / odd.build_id());
        if (!record) throw std::runtime_error("no record of the build");
        EXPECT_EQ(record->SerializeAsString(), updated.build().SerializeAsString());
        const std::array<std::string, 3> keys{"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion"};
        for (const std::string& key : keys) {
            const std::string named = "\"key\":\"" + key + "\"";
            co_await waitForLine("[xcode] property-list value is not UTF-8", named);
        }
    });
}

TEST_F(XcodeBuildsBusTest, CancelDuringTheArchiveLeavesNothingAndRequestIdsDeduplicateWhileRunning) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        tools.setScenario("ARCHIVE_WAIT=1");
        auto request = buildRequest(root.string());
        request.set_request_id("req-1");
        const xw::Build first = co_await start(request);
        co_await nextIndex();
        co_await waitUntil([&] { return tools.archiveWaiting(); });
        const xw::Build again = co_await start(request);
        EXPECT_EQ(again.build_id(), first.build_id());
        EXPECT_EQ(again.created_at_ms(), first.created_at_ms());
        EXPECT_EQ(co_await outcome("delete_build", idPayload(first.build_id())),
                  "CONFLICT: build is running — cancel_build first");

        EXPECT_EQ(co_await outcome("cancel_build", idPayload(first.build_id())), "ok");
        const xw::BuildIndexEvent deleted = co_await nextIndex();
        EXPECT_EQ(deleted.change(), xw::BuildIndexEvent::CHANGE_DELETED);
        EXPECT_EQ(deleted.build_id(), first.build_id());
        EXPECT_EQ(deleted.revision(), 2);
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / ".staging" / first.build_id()));
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / first.build_id()));
        EXPECT_EQ(tools.calls().size(), 2u);
        co_await waitForLine("[xcode] build cancelled");
        EXPECT_EQ(co_await outcome("cancel_build", idPayload(first.build_id())), "NOT_FOUND: no such build: " + first.build_id());

        // The same request id after the build has ended starts a new build; it ends without a status event
        // of the cancelled one in between.
        tools.setScenario("");
        const xw::Build second = co_await start(request);
        EXPECT_NE(second.build_id(), first.build_id());
        const StreamSeen seen = co_await untilStatus();
        EXPECT_EQ(seen.status.build_id(), second.build_id());
        EXPECT_EQ(seen.status.status(), xw::BUILD_STATUS_SUCCESS);
        EXPECT_NE(seen.text.find("archive terminated"), std::string::npos);
    });
}

// A reader that never answers: it tells its pid, then reads a FIFO the test holds open. The
// reader's time limit cannot pass on the held clock, so only the cancel can end it.
TEST_F(XcodeBuildsBusTest, CancelWhileTheInfoListReaderRunsEndsTheReaderAtOnce) {
    const auto fifo = folder.path() / "reader-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const auto pidFile = folder.path() / "reader-pid";
    const auto reader = folder.path() / "blocking-reader";
    std::ofstream(reader) << "#!/bin/sh\necho $$ > '" << pidFile.string() << ".tmp'\n/bin/mv '" << pidFile.string()
                          << ".tmp' '" << pidFile.string() << "'\nexec /bin/cat '" << fifo.string() << "' > /dev/null\n";
    std::filesystem::permissions(reader, std::filesystem::perms::owner_all);
    run([&]() -> asio::awaitable<void> {
        auto dependencies = serviceDependencies();
        dependencies.propertyListReader = reader;
        service = XcodeService::make(dependencies);
        co_await bringUp();
        platform::TimerClock::Hold hold;
        const xw::Build build = co_await start(buildRequest(root.string()));
        EXPECT_EQ((co_await nextIndex()).change(), xw::BuildIndexEvent::CHANGE_CREATED);
        co_await waitUntil([&] { return std::filesystem::exists(pidFile); });
        pid_t pid = 0;
        std::ifstream(pidFile) >> pid;
        if (pid <= 0) throw std::runtime_error("the reader told no pid");

        EXPECT_EQ(co_await outcome("cancel_build", idPayload(build.build_id())), "ok");
        const xw::BuildIndexEvent deleted = co_await nextIndex();
        EXPECT_EQ(deleted.change(), xw::BuildIndexEvent::CHANGE_DELETED);
        EXPECT_EQ(deleted.build_id(), build.build_id());
        co_await waitForLine("[xcode] build cancelled");
        // Ended and reaped while what it reads is still held open: its end was the cancel's.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        EXPECT_GE(::fcntl(held, F_GETFD), 0);
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / ".staging" / build.build_id()));
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / build.build_id()));
    });
    ::close(held);
}

// The settings query is awaited as the reader is: a cancel while it runs ends the build without
// its limit, which cannot pass on the held clock.
TEST_F(XcodeBuildsBusTest, CancelWhileTheSettingsQueryRunsEndsTheBuildAtOnce) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        tools.setScenario("SETTINGS_WAIT=1");
        platform::TimerClock::Hold hold;
        const xw::Build build = co_await start(buildRequest(root.string()));
        EXPECT_EQ((co_await nextIndex()).change(), xw::BuildIndexEvent::CHANGE_CREATED);
        co_await waitUntil([&] { return tools.calls().size() == 1; });

        EXPECT_EQ(co_await outcome("cancel_build", idPayload(build.build_id())), "ok");
        const xw::BuildIndexEvent deleted = co_await nextIndex();
        EXPECT_EQ(deleted.change(), xw::BuildIndexEvent::CHANGE_DELETED);
        EXPECT_EQ(deleted.build_id(), build.build_id());
        co_await waitForLine("[xcode] build cancelled");
        EXPECT_EQ(tools.calls().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / ".staging" / build.build_id()));
    });
}

TEST_F(XcodeBuildsBusTest, SupersedeDeleteAndStaleRecordsKeepTheIndexTrue) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const xw::Build a = co_await start(buildRequest(root.string()));
        co_await untilStatus();
        co_await nextIndex();
        co_await nextIndex();
        xw::InstallUrlRequest link;
        link.set_build_id(a.build_id());
        const auto minted = proto::decode<xw::InstallUrlResponse>(co_await call("get_install_url", link.SerializeAsString()));
        EXPECT_EQ(minted.install_url().rfind("itms-services://?action=download-manifest&url=https%3A%2F%2Flinks.example%2Fota%2Fota-mac-1%2F" +
                                                 a.build_id() + "%2Fmanifest.plist%3Ftoken%3D", 0),
                  0u)
            << minted.install_url();
        const std::string token = minted.install_url().substr(minted.install_url().rfind("%3D") + 3);

        // Same identity and configuration: the older build goes, its links revoked, announced deleted.
        const xw::Build b = co_await start(buildRequest(root.string()));
        co_await untilStatus();
        EXPECT_EQ((co_await nextIndex()).change(), xw::BuildIndexEvent::CHANGE_CREATED);
        const xw::BuildIndexEvent superseded = co_await nextIndex();
        EXPECT_EQ(superseded.change(), xw::BuildIndexEvent::CHANGE_DELETED);
        EXPECT_EQ(superseded.build_id(), a.build_id());
        EXPECT_EQ(superseded.revision(), 3);
        EXPECT_EQ((co_await nextIndex()).build_id(), b.build_id());
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / a.build_id()));
        EXPECT_THROW(tokens.verify(token, a.build_id(), "user-1", hostId, keyFolder() / b.build_id() / "Tamzil.ipa"),
                     identity::InstallArtifactToken::Failure);

        // A different configuration stays beside it.
        auto debug = buildRequest(root.string());
        debug.set_configuration("Debug");
        const xw::Build c = co_await start(debug);
        co_await untilStatus();
        co_await nextIndex();
        co_await nextIndex();
        EXPECT_TRUE(std::filesystem::exists(keyFolder() / b.build_id()));
        EXPECT_EQ(co_await outcome("cancel_build", idPayload(b.build_id())), "CONFLICT: build is not running: " + b.build_id());
        EXPECT_TRUE(std::filesystem::exists(keyFolder() / b.build_id()));

        EXPECT_EQ(co_await outcome("delete_build", idPayload(c.build_id())), "ok");
        const xw::BuildIndexEvent deleted = co_await nextIndex();
        EXPECT_EQ(deleted.build_id(), c.build_id());
        EXPECT_EQ(deleted.revision(), 3);
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / c.build_id()));
        EXPECT_EQ(co_await outcome("delete_build", idPayload(c.build_id())), "NOT_FOUND: build not found: " + c.build_id());
        EXPECT_EQ(co_await outcome("delete_build", idPayload("../" + b.build_id())), "NOT_FOUND: build not found: ../" + b.build_id());
        EXPECT_EQ(co_await outcome("delete_build", idPayload("")), "INVALID_ARGUMENT: build_id is required");

        // A record a stopped host left building: listed, and cancel discards it.
        const std::string stale = "0f8fad5b-d9cb-469f-a165-70867728950e";
        xw::Build staleRecord;
        staleRecord.set_build_id(stale);
        staleRecord.set_status(xw::BUILD_STATUS_BUILDING);
        staleRecord.set_revision(1);
        staleRecord.set_created_at_ms(1);
        XcodeBuildStore::writeBuildRecord(staleRecord, keyFolder() / ".staging" / stale);
        xw::BuildsRequest listing;
        listing.mutable_workspace()->set_cwd(root.string());
        const auto listed = proto::decode<xw::BuildsResponse>(co_await call("list_builds", listing.SerializeAsString()));
        if (listed.builds_size() != 2) throw std::runtime_error("two builds listed");
        EXPECT_EQ(listed.builds(0).build_id(), b.build_id());
        EXPECT_EQ(listed.builds(1).build_id(), stale);
        EXPECT_EQ(co_await outcome("cancel_build", idPayload(stale)), "ok");
        EXPECT_EQ((co_await nextIndex()).revision(), 2);
        EXPECT_FALSE(std::filesystem::exists(keyFolder() / ".staging" / stale));
    });
}

TEST_F(XcodeBuildsBusTest, ProjectListingsAndRefusalsOfEveryRowAnswerOverTheBus) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        xw::ListRequest listing;
        listing.mutable_workspace()->set_cwd(root.string());
        const auto listed = proto::decode<xw::ListResponse>(co_await call("list_projects", listing.SerializeAsString()));
        if (listed.projects_size() != 1) throw std::runtime_error("one project listed");
        EXPECT_EQ(listed.projects(0).path(), "Demo.xcodeproj");
        EXPECT_EQ(listed.projects(0).kind(), xw::PROJECT_KIND_XCODEPROJ);
        EXPECT_EQ(listed.projects(0).default_scheme(), "Demo");

        xw::ListRequest missing;
        missing.mutable_workspace()->set_cwd((folder.path() / "missing").string());
        xw::InstallUrlRequest unknownLink;
        unknownLink.set_build_id("0f8fad5b-d9cb-469f-a165-70867728950e");
        const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
            {"list_projects", missing.SerializeAsString(), "NOT_FOUND: workspace cwd does not exist"},
            {"list_builds", missing.SerializeAsString(), "NOT_FOUND: workspace cwd does not exist"},
            {"list_projects", "\xff\xff\xff", "INTERNAL: "},
            {"cancel_build", "", "INVALID_ARGUMENT: build_id is required"},
            {"get_install_url", "", "INVALID_ARGUMENT: build_id is required"},
            {"get_install_url", unknownLink.SerializeAsString(), "NOT_FOUND: build not found or not ready"},
            {"archive", "", "UNSUPPORTED: unknown xcode method: archive"},
        };
        for (const auto& [method, payload, expected] : cases) {
            const std::string result = co_await outcome(method, payload);
            EXPECT_EQ(result.substr(0, expected.size()), expected) << method;
        }
    });
}

// "<seq>:<chunk>" of the next log event.
asio::awaitable<std::string> xcodeNextLog(bus::BusStream<bus::BusMessage>& events) {
    auto message = co_await bus::testing::nextWithin(events);
    if (!message) throw std::runtime_error("no log event");
    const auto event = proto::decode<xw::BuildLogEvent>(message->payload);
    co_return std::to_string(event.seq()) + ":" + event.chunk();
}

TEST_F(XcodeBuildsBusTest, TheLogStreamKeepsItsTailAndNumbersEveryChunk) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        XcodeBuildRun runOf;
        runOf.buildId = "b1";
        runOf.userId = "user-1";
        runOf.streamSubject = streamSubject;
        const auto log = service->events().logStream(runOf);
        log->append(std::string(70'000, 'x'), xw::BUILD_PHASE_ARCHIVE);
        EXPECT_EQ(log->tailText(), std::string(65'536, 'x'));
        EXPECT_EQ(co_await xcodeNextLog(*streamEvents), "1:" + std::string(70'000, 'x'));
        log->append("a\xC3", xw::BUILD_PHASE_EXPORT);
        log->append("\xA9" "b", xw::BUILD_PHASE_EXPORT);
        EXPECT_EQ(co_await xcodeNextLog(*streamEvents), "2:a\xEF\xBF\xBD");
        EXPECT_EQ(co_await xcodeNextLog(*streamEvents), "3:\xEF\xBF\xBD" "b");
        EXPECT_EQ(log->tailText().substr(65'536 - 8), "xxxxa\xC3\xA9" "b");

        XcodeBuildRun silent = runOf;
        silent.streamSubject = "";
        const auto quiet = service->events().logStream(silent);
        quiet->append("kept", xw::BUILD_PHASE_ARCHIVE);
        EXPECT_EQ(quiet->sequence(), 0);
        EXPECT_EQ(quiet->tailText(), "kept");
    });
}

// A device whose trust ends: its build logs stop at once (tail kept, no status), another device's go on.
TEST_F(XcodeBuildsBusTest, TheLogStreamToADeviceWhoseTrustEndedStopsWhileAnotherDevicesGoesOn) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const std::string otherSubject = "device.event.user-1.phone-2.xcode.build";
        auto otherEvents = phone->subscribe(otherSubject);
        co_await phone->flush();
        XcodeBuildRun mine;
        mine.buildId = "b1";
        mine.userId = "user-1";
        mine.streamSubject = streamSubject;
        XcodeBuildRun theirs = mine;
        theirs.buildId = "b2";
        theirs.streamSubject = otherSubject;
        const auto log = service->events().logStream(mine);
        const auto otherLog = service->events().logStream(theirs);
        log->append("a", xw::BUILD_PHASE_ARCHIVE);
        otherLog->append("a", xw::BUILD_PHASE_ARCHIVE);
        EXPECT_EQ(co_await xcodeNextLog(*streamEvents), "1:a");
        EXPECT_EQ(co_await xcodeNextLog(otherEvents), "1:a");

        // The same device under another user, and a device whose id begins the same, are others.
        EXPECT_EQ(service->events().stopStreamsTo("user-2", phoneId), 0u);
        EXPECT_EQ(service->events().stopStreamsTo("user-1", "phone"), 0u);
        EXPECT_EQ(service->events().stopStreamsTo("user-1", phoneId), 1u);
        xw::Build ended;
        ended.set_build_id("b");
        ended.set_status(xw::BUILD_STATUS_SUCCESS);
        for (const auto& each : {log, otherLog}) {
            each->append("b", xw::BUILD_PHASE_EXPORT);
            each->publishStatus(XcodeBuildEvents::statusEventPayload(ended));
        }
        EXPECT_EQ(co_await xcodeNextLog(otherEvents), "2:b");
        EXPECT_EQ((co_await next(otherEvents)).header("X-Xcode-Event"), "status");
        EXPECT_EQ(log->sequence(), 1);
        EXPECT_EQ(log->tailText(), "ab");
        // Sent after the stop on the same ordered road: the first thing the device gets.
        co_await late->publishStream("user-1", streamSubject, "marker", {});
        EXPECT_EQ((co_await next(*streamEvents)).payload, "marker");
        EXPECT_EQ(service->events().stopStreamsTo("user-1", phoneId), 0u);
    });
}

}  // namespace
}  // namespace tamzil::host::testing
