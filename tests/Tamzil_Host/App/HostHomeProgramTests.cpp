// Hosts of one user side by side, as programs: a new host ends the host of its own home from any
// build, and leaves alone the host of another home and the services that host started.
#include "Platform/Instances/HostInstanceMark.hpp"
#include "Tamzil_Host/Environments/ManagedServiceRecords.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Tamzil_Host/App/HostProgram.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tamzil::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostProgram;

constexpr const char* reconciled = "[Env] boot reconcile done — reaped ";

void writeHomeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The instance id a running host marks itself with: the name of the file it holds open in the
// user's folder of instance marks.
std::string instanceIdOf(pid_t pid) {
    const auto marks = platform::HostInstanceMark::usersSupportFolder() / platform::HostInstanceMark::folderName;
    std::error_code error;
    for (const auto& descriptor : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = fs::read_symlink(descriptor.path(), error);
        if (!error && target.parent_path() == marks) return target.filename().string();
    }
    return {};
}

class HostHomeProgramTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::TestTokenIssuer issuer;
    testing::NatsTestServer nats;
    testing::LocalHttpsServer web;

    HostHomeProgramTest() {
        // Orphans of the programs come back to this process, where the test reaps them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        writeHomeFile(folder.path() / "authorities.pem", web.certificate());
    }
    ~HostHomeProgramTest() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // A home of its own for a signed-out host.
    std::map<std::string, std::string> environment(const std::string& homeName) const {
        const auto home = folder.path() / homeName;
        writeHomeFile(home / ".tamzil" / "mac-host-device-id", "mac-" + homeName);
        auto variables = testing::hostProgramEnvironment(
            {home, folder.path() / "authorities.pem", folder.path(), nats.url(), web.url(""), issuer.pem()});
        variables["ASAN_OPTIONS"] = "detect_leaks=0";
        return variables;
    }

    // A second build of the host: the same program as another file in another folder.
    fs::path otherBuild() const {
        const auto program = folder.path() / "other-build" / "tamzil-host";
        fs::create_directories(program.parent_path());
        fs::copy_file(TAMZIL_HOST_PROGRAM, program);
        return program;
    }

    static bool quitCleanly(HostProgram& host) {
        const auto status = host.waitForExit(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
};

// Two builds on one home: the one started later ends the other; a host of another home ends neither.
TEST_F(HostHomeProgramTest, TheNewerBuildOnAHomeEndsTheOlderAndAnotherHomesHostEndsNone) {
    HostProgram older(TAMZIL_HOST_PROGRAM, environment("home"));
    older.waitForLine(reconciled);
    HostProgram newer(otherBuild(), environment("home"));
    newer.waitForLine("another host instance is running — taking over {\"count\":1,\"pids\":[" +
                      std::to_string(older.pid()) + "]");
    EXPECT_TRUE(quitCleanly(older)) << older.output();
    newer.waitForLine(reconciled);

    HostProgram elsewhere(TAMZIL_HOST_PROGRAM, environment("other-home"));
    elsewhere.waitForLine(reconciled);
    EXPECT_EQ(elsewhere.output().find("taking over"), std::string::npos) << elsewhere.output();
    EXPECT_FALSE(newer.waitForExit(0ms)) << "the host of another home ended this one:\n" << newer.output();

    for (auto* host : {&newer, &elsewhere}) {
        host->signal(SIGTERM);
        EXPECT_TRUE(quitCleanly(*host)) << host->output();
    }
}

// A host of another home reaps no service of a host that still runs; once that host has gone, the
// next start reaps it.
TEST_F(HostHomeProgramTest, AnotherHomesHostLeavesARunningHostsServiceAlone) {
    HostProgram first(TAMZIL_HOST_PROGRAM, environment("first-home"));
    first.waitForLine(reconciled);
    const auto instance = instanceIdOf(first.pid());
    ASSERT_EQ(instance.size(), 36u) << "no instance mark of the first host";
    const std::string managedId = "environment:" + (folder.path() / "work").string() + ":web";
    const pid_t service = testing::startShell(testing::untilKilledCommand, {{host::ManagedServiceRecords::managedIdVariable, managedId},
                                                                {host::ManagedServiceRecords::hostInstanceVariable, instance}});
    // Whatever fails below, no stand-in outlives the case.
    struct Reaped {
        pid_t pid;
        bool done = false;
        ~Reaped() {
            if (!done) testing::killAndReap(pid);
        }
    } reaped{service};
    const std::string reaping = "reaping orphaned service " + managedId + " (pid " + std::to_string(service) + ")";

    HostProgram second(TAMZIL_HOST_PROGRAM, environment("second-home"));
    second.waitForLine(reconciled);
    EXPECT_EQ(second.output().find(reaping), std::string::npos) << second.output();
    EXPECT_TRUE(testing::isRunning(service));
    EXPECT_FALSE(first.waitForExit(0ms)) << first.output();

    first.signal(SIGTERM);
    EXPECT_TRUE(quitCleanly(first)) << first.output();
    HostProgram third(TAMZIL_HOST_PROGRAM, environment("third-home"));
    third.waitForLine(reaping);
    EXPECT_EQ(::waitpid(service, nullptr, 0), service);
    reaped.done = true;

    for (auto* host : {&second, &third}) {
        host->signal(SIGTERM);
        EXPECT_TRUE(quitCleanly(*host)) << host->output();
    }
}

}  // namespace
}  // namespace tamzil::app
