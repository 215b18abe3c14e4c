// The podman shim: the container tool's command lines as podman's, against a recording stand-in,
// and a smoke run on Debian's podman with an image built FROM scratch when podman works here.
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamzil::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessRunnerResult shimRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    ProcessRunner::Options options;
    options.timeout = 120s;
    options.reportStartFailure = true;
    auto env = hostEnvironment();
    for (const auto& [name, value] : extra) env[name] = value;
    options.env = env;
    return ProcessRunner::runBlocking(TAMZIL_PODMAN_SHIM, args, options);
}

std::vector<std::string> shimRecorded(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> args;
    std::string arg;
    for (const char c : text.str()) {
        if (c == '\x1f') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    return args;
}

TEST(PodmanShim, TranslatesTheContainerToolsLines) {
    tamzil::testing::TemporaryDirectory folder;
    const fs::path podman = folder.path() / "podman";
    const fs::path log = folder.path() / "podman.log";
    std::ofstream(podman) << "#!/bin/sh\n: >'" << log.string() << "'\nfor a in \"$@\"; do printf '%s\\037' \"$a\" >>'"
                          << log.string() << "'; done\necho podman-ran\n";
    fs::permissions(podman, fs::perms::owner_all);
    const std::string inspectFormat = R"({"id":"{{.Id}}","name":"{{.Name}}","network":{"address":"{{.NetworkSettings.IPAddress}}"}})";
    const std::string imageFormat = R"({"id":"{{.Id}}","digest":"{{.Digest}}"})";
    const std::vector<std::string> runLine{"run", "-d", "--name", "tamzil-a", "--cpus", "4", "--memory", "2g", "--mount",
                                           "type=bind,source=/s,target=/tmp/agent-sandbox,readonly", "--env-file", "/e",
                                           "img", "sleep", "infinity"};
    struct Case {
        std::vector<std::string> container;
        std::vector<std::string> podman;
    };
    const std::vector<Case> cases = {
        {{"--version"}, {"--version"}},
        {runLine, runLine},
        {{"exec", "--detach", "tamzil-a", "bash", "-lc", "cd '/' && x"}, {"exec", "--detach", "tamzil-a", "bash", "-lc", "cd '/' && x"}},
        {{"stop", "tamzil-a"}, {"stop", "tamzil-a"}},
        {{"volume", "create", "v"}, {"volume", "create", "v"}},
        {{"build", "-t", "img", "/ctx"}, {"build", "-t", "img", "/ctx"}},
        {{"delete", "-f", "tamzil-a"}, {"rm", "-f", "tamzil-a"}},
        {{"list", "--format", "json"}, {"ps", "-a", "--format", "json"}},
        {{"system", "start"}, {"info"}},
        {{"inspect", "tamzil-a"}, {"inspect", "--format", inspectFormat, "tamzil-a"}},
        {{"image", "inspect", "img"}, {"image", "inspect", "--format", imageFormat, "img"}},
    };
    for (const auto& c : cases) {
        const auto result = shimRun(c.container, {{"TAMZIL_PODMAN", podman.string()}});
        EXPECT_EQ(result.terminationStatus(), 0) << c.container.front() << ": " << result.stderr;
        EXPECT_EQ(result.stdout, "podman-ran\n");
        EXPECT_EQ(shimRecorded(log), c.podman) << c.container.front();
    }
    for (const auto& line : std::vector<std::vector<std::string>>{{"pull", "x"}, {"delete", "x"}, {"list"}, {"system", "stop"}, {}}) {
        fs::remove(log);
        const auto result = shimRun(line, {{"TAMZIL_PODMAN", podman.string()}});
        EXPECT_EQ(result.terminationStatus(), 2);
        EXPECT_NE(result.stderr.find("unsupported command"), std::string::npos);
        EXPECT_FALSE(fs::exists(log));
    }
}

bool shimPodmanWorks() {
    ProcessRunner::Options options;
    options.timeout = 60s;
    options.reportStartFailure = true;
    return fs::exists("/usr/bin/podman") && fs::exists("/bin/busybox") && fs::exists("/bin/bash-static") &&
           ProcessRunner::runBlocking("/usr/bin/podman", {"info"}, options).terminationStatus() == 0;
}

TEST(PodmanShim, RunsASandboxLifecycleOnPodman) {
    if (!shimPodmanWorks()) GTEST_SKIP() << "podman does not work here";
    tamzil::testing::TemporaryDirectory folder;
    const fs::path context = folder.path() / "context";
    fs::create_directories(context);
    // No registry: busybox (answering as sleep) and bash, both static, in an image FROM scratch.
    fs::copy_file("/bin/busybox", context / "busybox");
    fs::copy_file("/bin/bash-static", context / "bash");
    std::ofstream(context / "Containerfile") << "FROM scratch\nCOPY busybox /bin/sleep\nCOPY bash /bin/bash\n";
    const std::string image = "localhost/tamzil-shim-smoke";
    const std::string name = "tamzil-shim-smoke";
    struct Cleanup {
        std::string image, name;
        ~Cleanup() {
            shimRun({"delete", "-f", name});
            ProcessRunner::Options options;
            options.timeout = 60s;
            options.reportStartFailure = true;
            ProcessRunner::runBlocking("/usr/bin/podman", {"image", "rm", image}, options);
        }
    } cleanup{image, name};
    const auto built = shimRun({"build", "-t", image, context.string()});
    ASSERT_EQ(built.terminationStatus(), 0) << built.stderr;
    const auto present = shimRun({"image", "inspect", image});
    EXPECT_EQ(present.terminationStatus(), 0);
    EXPECT_NE(present.stdout.find("\"id\":\""), std::string::npos) << present.stdout;
    std::ofstream(folder.path() / "env") << "GREETING=hello\n";
    shimRun({"delete", "-f", name});
    const auto run = shimRun({"run", "-d", "--name", name, "--env-file", (folder.path() / "env").string(), image, "sleep", "infinity"});
    if (run.terminationStatus() != 0) {
        GTEST_SKIP() << "podman builds here but cannot start containers: " << run.stderr;
    }
    const auto exec = shimRun({"exec", name, "bash", "-lc", "cd '/' && echo $GREETING"});
    EXPECT_EQ(exec.stdout, "hello\n") << exec.stderr;
    EXPECT_NE(shimRun({"inspect", name}).stdout.find("\"address\":"), std::string::npos);
    EXPECT_EQ(shimRun({"list", "--format", "json"}).terminationStatus(), 0);
    EXPECT_EQ(shimRun({"delete", "-f", name}).terminationStatus(), 0);
}

}  // namespace
}  // namespace tamzil::host
