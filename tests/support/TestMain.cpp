// The test programs' main: the library-wide clean-up after the last case, and the failures of
// disk calls on marked threads.
#include "tests/support/DiskCallCheck.hpp"
#include "tests/support/DiskCallKnownSuites.hpp"

#include "Platform/Http/SystemTrustRoots.hpp"
#include "Platform/Processes/ChildSpawner.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <openssl/crypto.h>
#include <absl/time/time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

// Defined by the bus library in the suites that link it, absent (null) in the others.
extern "C" __attribute__((weak)) void tamzil_nats_runtime_finish_work();

// Defined by the sanitizers where the build has them.
extern "C" __attribute__((weak)) void __sanitizer_print_stack_trace();

namespace {

// The calls and paths already reported for the running case: a loop that repeats one call
// fails its case once.
std::mutex reportedMutex;
std::set<std::string> reportedInCase;

// With TAMZIL_DISK_CALL_LOG set, each finding is also added to that file as a line: the case,
// the call, the path, the thread's role.
void addToLog(const std::string& line) {
    const char* logPath = std::getenv("TAMZIL_DISK_CALL_LOG");
    if (logPath == nullptr || *logPath == '\0') return;
    if (std::FILE* log = std::fopen(logPath, "a")) {
        std::fputs(line.c_str(), log);
        std::fclose(log);
    }
}

// TAMZIL_DISK_CALL_CHECK=report says the findings without failing their cases; so do the suites
// still known to make such calls (each named with the call to move off its loop), and only them.
bool diskCallsFail(const ::testing::TestInfo* running) {
    const char* mode = std::getenv("TAMZIL_DISK_CALL_CHECK");
    if (mode != nullptr && std::string_view(mode) == "report") return false;
    return running == nullptr || !tamzil::testing::diskCallsStillKnownIn(running->test_suite_name());
}

// TAMZIL_DISK_CALL_STACKS=1 adds each finding's stack on standard error. Not by default: the
// sanitizers' symbolizer it starts lives on as a child of the test program, which the cases that
// count their program's children would see, and each stack costs a noticeable part of a second.
bool stacksWanted() {
    const char* wanted = std::getenv("TAMZIL_DISK_CALL_STACKS");
    return wanted != nullptr && std::string_view(wanted) == "1";
}

// A disk call on a marked thread fails the case that made it, with the call and the path, and is
// said on standard error. With the check's failing mode off it is said there only.
void failDiskCall(const char* call, const char* path, const char* role) {
    const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string testName = running == nullptr ? std::string("(outside a case)")
                                                    : std::string(running->test_suite_name()) + "." + running->name();
    {
        std::lock_guard lock(reportedMutex);
        if (!reportedInCase.insert(std::string(call) + '\0' + path).second) return;
    }
    const std::string finding = std::string(call) + "(\"" + path + "\") on a thread that calls share (" + role + ")";
    addToLog(testName + "\t" + call + "\t" + path + "\t" + role + "\n");
    std::fprintf(stderr, "disk call on a marked thread: %s in %s\n", finding.c_str(), testName.c_str());
    if (stacksWanted() && __sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
    if (diskCallsFail(running)) ADD_FAILURE() << "disk call on a marked thread: " << finding;
}

class DiskCallCaseListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        std::lock_guard lock(reportedMutex);
        reportedInCase.clear();
    }
};

// libnats keeps library-wide threads and caches; close them once all tests ran
// so that the leak checker sees only our own leaks.
class NatsLibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        // Detached closes may still be under way; a connection they hold would count as a leak.
        if (tamzil_nats_runtime_finish_work != nullptr) tamzil_nats_runtime_finish_work();
        nats_CloseAndWait(5000);
    }
};

}  // namespace

int main(int argc, char** argv) {
    tamzil::platform::ChildSpawner::start();
    // As NatsRuntime::keepTlsStateAtExit: libnats frees its TLS state itself when it closes.
    // Its configuration files read here, as the host reads them before its loop threads start.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // The local time zone too: gRPC's status texts format a time in it, which first reads its file.
    (void)absl::LocalTimeZone();
    // And the system's trust roots, which the host's TLS contexts take from memory.
    (void)tamzil::platform::SystemTrustRoots::shared();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NatsLibraryEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DiskCallCaseListener);
    tamzil::testing::reportDiskCallsTo(failDiskCall);
    return RUN_ALL_TESTS();
}
