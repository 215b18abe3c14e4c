// Sandbox creation, command runs and deletion over the fake tool, whose exec scripts run for real
// in a scratch root: the run line and its environment file, the worker's readiness, the clone,
// failures that remove the container, and the checks that come before any container runs.
#include "tests/Tamzil_Host/Sandboxes/SandboxServiceFixture.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Sandboxes/SandboxCandidatePaths.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/HungFolderAnswer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <thread>

namespace tamzil::host::testing {
namespace {

namespace sandbox = v1::apple_sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SandboxCreation : public SandboxServiceFixture {
protected:
    sandbox::CreateRequest request(const std::string& id, int readyDelayMs = 0) {
        sandbox::CreateRequest r;
        r.set_sandbox_id(id);
        r.set_user_id("user-1");
        r.set_repo_owner("acme");
        r.set_repo_name("app");
        r.set_repo_branch("main");
        r.set_git_url(repository.empty() ? "file:///srv/share/none.git" : repository);
        r.set_tarball_path(home.makeTarball(readyDelayMs).string());
        (*r.mutable_env())["TAMZIL_DEVICE_TOKEN"] = "tok-secret";
        return r;
    }
    void needScratchRoot() {
        if (!SandboxTestHome::scratchRootWorks()) GTEST_SKIP() << "no mount namespaces here for the fake's scratch root";
        repository = home.makeRepository();
        home.addImage("tamzil-sandbox");
    }
    // A command that must finish gets far more than the 30 s a request without a limit gets, so
    // that a loaded machine cannot cut it (one 3 MB flood through the fake tool once took longer).
    sandbox::ExecResponse exec(const std::string& id, const std::string& command, const std::string& cwd = "") {
        sandbox::ExecRequest r;
        r.set_sandbox_id(id);
        r.set_command(command);
        r.set_cwd(cwd);
        r.set_timeout_ms(120'000);
        return call<sandbox::ExecResponse>("exec", r, true, std::chrono::minutes(3));
    }
    bool waitForContainerFile(const std::string& name, const std::string& path, const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            if (home.insideContainer(name, path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::size_t countLines(const std::string& fragment) const {
        const auto lines = logLines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(fragment) != std::string::npos; }));
    }

    std::string repository;
};

TEST_F(SandboxCreation, CreatesASandboxFromItsRunLineToItsRecord) {
    needScratchRoot();
    if (IsSkipped()) return;
    makeService();
    auto r = request("Box-1", 2000);
    (*r.mutable_env())["HOME"] = "/home/elsewhere";
    (*r.mutable_env())["EMPTY"] = "";
    // A second create of the same id while the first runs waits for it and answers its reply.
    sandbox::CreateRequest overlapping;
    overlapping.set_sandbox_id("Box-1");
    auto first = boost::asio::co_spawn(io.context(), service->handle("create", r.SerializeAsString(), true), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io.context(), service->handle("create", overlapping.SerializeAsString(), true),
                                        boost::asio::use_future);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    const auto reply = proto::decode<sandbox::CreateResponse>(first.get());
    EXPECT_EQ(second.get(), reply.SerializeAsString());
    EXPECT_EQ(reply.sandbox_id(), "Box-1");
    EXPECT_EQ(reply.container_name(), "tamzil-box-1");
    EXPECT_EQ(reply.device_id(), "Box-1");
    EXPECT_EQ(reply.workspace_dir(), "/workspace");
    EXPECT_EQ(reply.local_url(), "http://192.168.64.7:3000");
    EXPECT_EQ(reply.preview_url(), reply.local_url());
    EXPECT_GE(reply.sandbox_ready_ms(), 2000);
    EXPECT_GT(reply.workspace_ready_ms(), 0);
    EXPECT_FALSE(reply.image_built());

    const fs::path folder = home.privateFolders() / "tamzil-box-1";
    const std::vector<std::string> runLine{"run", "-d", "--name", "tamzil-box-1", "--cpus", "4", "--memory", "2g", "--mount",
                                           "type=bind,source=" + (folder / "tarball").string() + ",target=/tmp/agent-sandbox,readonly",
                                           "--mount", "type=volume,source=tamzil-pnpm-store,target=/root/.local/share/pnpm",
                                           "--env-file", (folder / "container.env").string(), "tamzil-sandbox", "sleep", "infinity"};
    ASSERT_EQ(home.callsOf("run").size(), 1u);
    EXPECT_EQ(home.callsOf("run")[0], runLine);
    EXPECT_EQ(home.callsOf("volume")[0], (std::vector<std::string>{"volume", "create", "tamzil-pnpm-store"}));
    EXPECT_EQ(home.containerFile("tamzil-box-1", "env"),
              "HOME=/root\nINTERNAL_DIR=/app/.internal\nNATS_URL=tls://bus.example.test:4222\nNODE_ENV=development\n"
              "TAMZIL_API_URL=https://api.example.test\nTAMZIL_DEVICE_ID=Box-1\nTAMZIL_DEVICE_TOKEN=tok-secret\n"
              "TAMZIL_PROTO_DIR=/app/proto\nTAMZIL_REPO_BRANCH=main\nTAMZIL_REPO_NAME=app\nTAMZIL_REPO_OWNER=acme\n"
              "TAMZIL_SANDBOX_PROVIDER=appleContainers\nTAMZIL_USER_APP_PORT=3000\nTAMZIL_USER_ID=user-1\n"
              "USER_AGENT=Tamzil/Sandbox\nWORKING_DIR=/workspace\n");
    EXPECT_EQ(home.containerFile("tamzil-box-1", "env-mode"), "600\n");
    EXPECT_EQ(home.containerFile("tamzil-box-1", "env-folder-mode"), "700\n");
    EXPECT_FALSE(fs::exists(folder / "container.env"));
    EXPECT_TRUE(fs::exists(folder / "tarball" / SandboxSettings::tarballFileName));
    // No secret on any command line.
    for (const auto& call : home.calls())
        for (const auto& arg : call) EXPECT_EQ(arg.find("tok-secret"), std::string::npos) << arg;
    EXPECT_EQ(countLines("ignoring caller env override of reserved key"), 1u);
    EXPECT_EQ(countLines("ignoring caller env override of reserved key HOME"), 1u);

    // The worker saw its environment; the clone, the install and the server start ran in the container.
    EXPECT_NE(home.insideContainer("tamzil-box-1", "/app/.internal/worker.log").find("worker starting for Box-1"), std::string::npos);
    EXPECT_TRUE(fs::exists(home.state() / "containers/tamzil-box-1/root/workspace/package.json"));
    EXPECT_EQ(home.insideContainer("tamzil-box-1", "/tmp/pnpm.log"),
              "pnpm install --store-dir /root/.local/share/pnpm/store --reporter=silent\n");
    EXPECT_TRUE(waitForContainerFile("tamzil-box-1", "/tmp/npm.log", "npm run dev -- --webpack -H 0.0.0.0 -p 3000"));

    // A second create of the same id answers the first one's reply and starts nothing.
    sandbox::CreateRequest again;
    again.set_sandbox_id(" Box-1\n");
    const auto repeated = call<sandbox::CreateResponse>("create", again);
    EXPECT_EQ(repeated.SerializeAsString(), reply.SerializeAsString());
    EXPECT_EQ(home.callsOf("run").size(), 1u);
    // Another id whose container name is taken is refused rather than deleting that sandbox's container.
    EXPECT_EQ(failure("create", request("box_1")), "CONFLICT: sandbox container name already in use: tamzil-box-1");
    EXPECT_TRUE(home.containerExists("tamzil-box-1"));
    // Nor does a delete of such an id stop it.
    sandbox::DeleteRequest other;
    other.set_sandbox_id("box_1");
    EXPECT_EQ(failure("delete", other), "CONFLICT: sandbox container name already in use: tamzil-box-1");
    EXPECT_TRUE(home.containerExists("tamzil-box-1"));
    EXPECT_TRUE(fs::exists(home.privateFolders() / "tamzil-box-1"));
    EXPECT_TRUE(service->record("Box-1"));
}

TEST_F(SandboxCreation, ADeleteDuringACreateOfItsIdWaitsForTheCreate) {
    needScratchRoot();
    if (IsSkipped()) return;
    makeService();
    auto creating = boost::asio::co_spawn(io.context(), service->handle("create", request("box-4", 500).SerializeAsString(), true),
                                          boost::asio::use_future);
    sandbox::DeleteRequest remove;
    remove.set_sandbox_id("box-4");
    auto deleting = boost::asio::co_spawn(io.context(), service->handle("delete", remove.SerializeAsString(), true),
                                          boost::asio::use_future);
    ASSERT_EQ(creating.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(deleting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(proto::decode<sandbox::CreateResponse>(creating.get()).container_name(), "tamzil-box-4");
    EXPECT_TRUE(proto::decode<sandbox::DeleteResponse>(deleting.get()).deleted());
    EXPECT_FALSE(service->record("box-4"));
    EXPECT_FALSE(home.containerExists("tamzil-box-4"));
    EXPECT_FALSE(fs::exists(home.privateFolders() / "tamzil-box-4"));
}

TEST_F(SandboxCreation, RunsCommandsInTheSandboxAndDeletesIt) {
    needScratchRoot();
    if (IsSkipped()) return;
    makeService();
    call<sandbox::CreateResponse>("create", request("box-2"));

    EXPECT_EQ(exec("box-2", "mkdir -p \"it's\"").exit_code(), 0);
    const auto quoted = exec("box-2", "pwd", "/workspace/it's");
    EXPECT_EQ(quoted.stdout(), "/workspace/it's\n");
    EXPECT_EQ(home.callsOf("exec").back(),
              (std::vector<std::string>{"exec", "tamzil-box-2", "bash", "-lc", "cd '/workspace/it'\\''s' && pwd"}));
    EXPECT_EQ(exec("box-2", "pwd", "  ").stdout(), "/workspace\n");
    const auto three = exec("box-2", "exit 3");
    EXPECT_EQ(three.exit_code(), 3);
    EXPECT_EQ(three.stdout(), "");
    EXPECT_EQ(three.stderr(), "");
    EXPECT_GE(three.duration_ms(), 0);
    // Each output keeps its first part only, and a character the limit cuts is left out whole.
    const auto flood = exec("box-2", "head -c 3000000 /dev/zero | tr '\\0' a; yes '\xE2\x82\xAC' | tr -d '\\n' | head -c 3000000 >&2");
    EXPECT_EQ(flood.exit_code(), 0);
    EXPECT_EQ(flood.stdout(), std::string(AppleContainersSandboxService::execOutputLimit, 'a'));
    EXPECT_EQ(flood.stderr().size(), AppleContainersSandboxService::execOutputLimit / 3 * 3);
    EXPECT_TRUE(flood.stderr().ends_with("\xE2\x82\xAC"));

    sandbox::ExecRequest slow;
    slow.set_sandbox_id("box-2");
    slow.set_command("sleep 60");
    slow.set_timeout_ms(1500);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(failure("exec", slow), "TIMEOUT: container exec timed out");
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 1400ms);
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(waited, 30s);

    sandbox::ExecRequest unknown;
    unknown.set_sandbox_id("nope");
    EXPECT_EQ(failure("exec", unknown), "NOT_FOUND: sandbox not found: nope");
    unknown.set_sandbox_id("box-2");
    unknown.set_command(" ");
    EXPECT_EQ(failure("exec", unknown), "INVALID_ARGUMENT: command is required");

    sandbox::DeleteRequest remove;
    remove.set_sandbox_id(" box-2 ");
    auto deleted = call<sandbox::DeleteResponse>("delete", remove);
    EXPECT_EQ(deleted.sandbox_id(), "box-2");
    EXPECT_TRUE(deleted.deleted());
    EXPECT_FALSE(home.containerExists("tamzil-box-2"));
    EXPECT_FALSE(fs::exists(home.privateFolders() / "tamzil-box-2"));
    EXPECT_EQ(failure("exec", unknown), "NOT_FOUND: sandbox not found: box-2");
    // Without a record the derived name is deleted: the tool reports it gone already.
    EXPECT_FALSE(call<sandbox::DeleteResponse>("delete", remove).deleted());
    remove.set_sandbox_id("Other_1");
    EXPECT_FALSE(call<sandbox::DeleteResponse>("delete", remove).deleted());
    EXPECT_EQ(home.callsOf("delete").back(), (std::vector<std::string>{"delete", "-f", "tamzil-other-1"}));
}

TEST_F(SandboxCreation, FailedPreparationsRemoveTheContainer) {
    needScratchRoot();
    if (IsSkipped()) return;
    makeService(true, std::make_shared<NoInstallerPackage>(), 1500ms);
    auto missingBranch = request("box-3");
    missingBranch.set_repo_branch("no-such-branch");
    const std::string clone = failure("create", missingBranch);
    EXPECT_TRUE(clone.starts_with("INTERNAL: container exec exited with code 128: ")) << clone;
    EXPECT_NE(clone.find("no-such-branch"), std::string::npos) << clone;
    EXPECT_FALSE(home.containerExists("tamzil-box-3"));
    for (const auto& call : home.callsOf("exec")) EXPECT_EQ(call.back().find("pnpm install"), std::string::npos);
    EXPECT_EQ(failure("exec", [] {
                  sandbox::ExecRequest r;
                  r.set_sandbox_id("box-3");
                  r.set_command("true");
                  return r;
              }()),
              "NOT_FOUND: sandbox not found: box-3");

    EXPECT_EQ(failure("create", request("box-4", -1)), "TIMEOUT: sandbox worker never reported broker.ready");
    EXPECT_FALSE(home.containerExists("tamzil-box-4"));
    EXPECT_FALSE(fs::exists(home.privateFolders() / "tamzil-box-4"));
}

TEST_F(SandboxCreation, BadRequestsFailBeforeAnyContainerRuns) {
    makeService();
    struct Case {
        std::function<void(sandbox::CreateRequest&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](auto& r) { r.set_sandbox_id(" \n"); }, "INVALID_ARGUMENT: sandbox_id is required"},
        {[](auto& r) { r.set_user_id(""); r.set_repo_owner(""); }, "INVALID_ARGUMENT: user_id is required"},
        {[](auto& r) { r.set_repo_owner(" "); }, "INVALID_ARGUMENT: repo_owner is required"},
        {[](auto& r) { r.set_repo_name(""); }, "INVALID_ARGUMENT: repo_name is required"},
        {[](auto& r) { r.set_repo_branch(""); }, "INVALID_ARGUMENT: repo_branch is required"},
        {[](auto& r) { r.set_git_url(""); }, "INVALID_ARGUMENT: git_url is required"},
        {[](auto& r) { r.set_repo_branch("--upload-pack=x"); }, "INVALID_ARGUMENT: repo_branch is invalid"},
        {[](auto& r) { r.set_git_url("-uevil"); }, "INVALID_ARGUMENT: git_url is invalid"},
        {[](auto& r) { r.set_image(" --privileged"); }, "INVALID_ARGUMENT: image is invalid"},
        {[](auto& r) { r.set_pnpm_store_volume("v,target=/etc"); }, "INVALID_ARGUMENT: pnpm_store_volume is invalid"},
        {[](auto& r) { (*r.mutable_env())["TAMZIL_DEVICE_TOKEN"] = ""; },
         "INVALID_ARGUMENT: a tamzil credential is required (env TAMZIL_DEVICE_TOKEN)"},
        {[](auto& r) { r.set_tarball_path("/nonexistent/sandbox-internal.tar.gz"); },
         "NOT_FOUND: sandbox-internal.tar.gz not found \u2014 pass tarball_path, set TAMZIL_SANDBOX_TARBALL_PATH, or install "
         "~/.tamzil/sandbox-internal.tar.gz"},
        {[](auto&) {}, "NOT_FOUND: sandbox image not found: tamzil-sandbox"},
        {[](auto& r) { r.set_force_rebuild(true); },
         "INVALID_ARGUMENT: image_build_context is required when build_if_missing is set (set TAMZIL_APPLE_SANDBOX_IMAGE_DIR or "
         "install ~/.tamzil/apple-container-sandbox-image)"},
    };
    for (const auto& c : cases) {
        auto r = request("box-5");
        c.change(r);
        EXPECT_EQ(failure("create", r), c.error);
    }
    home.addImage("tamzil-sandbox");
    auto r = request("box-5");
    (*r.mutable_env())["EXTRA"] = "one\nNATS_URL=tls://elsewhere";
    EXPECT_EQ(failure("create", r), "INVALID_ARGUMENT: env entry cannot be passed to the container: EXTRA");
    EXPECT_TRUE(home.callsOf("run").empty());
    EXPECT_TRUE(home.callsOf("delete").empty());
}

TEST_F(SandboxCreation, TarballsAndBusAddressesComeFromTheirSettingsInOrder) {
    makeService();
    const auto variable = home.makeTarball(1);
    const auto inHome = home.home() / ".tamzil" / SandboxSettings::tarballFileName;
    fs::create_directories(inHome.parent_path());
    fs::copy_file(variable, inHome);
    EXPECT_EQ(io.run(service->resolveTarballPath("/nonexistent")), inHome);
    home.hostVariables[SandboxSettings::tarballVariable] = variable.string();
    makeService();
    EXPECT_EQ(io.run(service->resolveTarballPath(" /nonexistent ")), variable);
    EXPECT_EQ(io.run(service->resolveTarballPath(" " + inHome.string() + " ")), inHome);

    struct Case {
        std::optional<std::string> own;
        std::string busUrl;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "tls://bus.example.test:4222", "tls://bus.example.test:4222"},
        {std::nullopt, "nats://localhost:4222", "tls://fallback.example.test:4222"},
        {std::nullopt, "nats://127.0.0.1:4222", "tls://fallback.example.test:4222"},
        {"", "nats://127.0.0.1:4222", "tls://fallback.example.test:4222"},
        {" nats://127.0.0.1:9 ", "tls://bus.example.test:4222", " nats://127.0.0.1:9 "},
    };
    for (const auto& c : cases) {
        home.hostVariables.erase(SandboxSettings::sandboxBusUrlVariable);
        if (c.own) home.hostVariables[SandboxSettings::sandboxBusUrlVariable] = *c.own;
        home.busUrl = c.busUrl;
        makeService();
        EXPECT_EQ(service->sandboxBusURL(), c.chosen) << c.busUrl;
    }
}

// The host of each server is read as an address or the name localhost, never looked for in the text.
// A tarball asked on a disk that does not answer: the look at it is a step answered with its
// path at its bound; no container runs.
TEST_F(SandboxCreation, ATarballOnAHungDiskIsAnsweredWithItsPathAndRunsNoContainer) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    fs::create_directories(disk.backing() / "tarballs");
    const std::string hung = fs::canonical(disk.root()).string() + "/tarballs/" + SandboxSettings::tarballFileName;
    makeService();
    home.addImage("tamzil-sandbox");
    auto asked = request("box-9");
    asked.set_tarball_path(hung);
    platform::TimerClock::Hold clock;
    disk.hang("getattr", "/tarballs");
    const std::string payload = asked.SerializeAsString();
    auto answer = boost::asio::co_spawn(io.executor(), service->handle("create", payload, true), boost::asio::use_future);
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    tamzil::testing::expectAnsweredWithThePathAtTheBound(io, clock, answer, hung, "created", SandboxCandidatePaths::lookBound);
    disk.release();
    EXPECT_TRUE(home.callsOf("run").empty());
}

TEST_F(SandboxCreation, ALoopbackBusServerIsToldByItsHost) {
    const std::string fallback = "tls://fallback.example.test:4222";
    const std::vector<std::pair<std::string, bool>> cases{
        {"nats://127.0.0.1:4222", true},
        {"nats://127.1.2.3", true},
        {"nats://127.1:4222", true},
        {"tls://[::1]:4222", true},
        {"tls://[::ffff:127.0.0.1]:4222", true},
        {"nats://0.0.0.0:4222", true},
        {"nats://localhost", true},
        {"nats://LOCALHOST:4222", true},
        {"nats://user:pw@127.0.0.1", true},
        // As libnats reads them: an empty host is localhost, the user info runs to the last '@'.
        {"nats://:4222", true},
        {"nats://user@:4222", true},
        {"nats://user:p/ss@127.0.0.1:4222", true},
        {"nats://user:p@ss@127.0.0.1:4222", true},
        {"tls://bus.example.com:4222,,nats://user:pw@:4222", true},
        {"localhost:4222", true},
        {"tls://bus.example.com:4222, nats://127.0.0.1:4222", true},
        {"nats://devlocalhost.example", false},
        {"nats://localhost.example.com:4222", false},
        {"nats://127.0.0.1.example.com", false},
        {"nats://bus.example.com", false},
        {"nats://localhost@bus.example.com:4222", false},
        {"nats://localhost:p/ss@bus.example.com:4222", false},
        {"tls://bus.example.com:4222,,tls://bus2.example.com:4222", false},
        {"tls://[2001:db8::1]:4222", false},
        {"nats://10.0.0.127:4222", false},
        {"tls://bus.example.com:4222,tls://bus2.example.com:4222", false},
    };
    for (const auto& [busUrl, loopback] : cases) {
        home.busUrl = busUrl;
        makeService();
        EXPECT_EQ(service->sandboxBusURL(), loopback ? fallback : busUrl) << busUrl;
    }
}

}  // namespace
}  // namespace tamzil::host::testing
