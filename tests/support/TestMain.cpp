// The test programs' main: the library-wide clean-up after the last case, and the failures of
// disk calls on marked threads.
#include "tests/support/DiskCallCheck.hpp"
#include "tests/support/DiskCallKnownSuites.hpp"

#include "Platform/Http/SystemTrustRoots.hpp"
#include "Platform/Processes/ChildSpawner.hpp"
#include "Platform/SystemFacts/UserAccount.hpp"
#include "Platform/Threads/DiskCallFilter.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <openssl/crypto.h>
#include <absl/time/time.h>

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

// Defined by the bus library in the suites that link it, absent (null) in the others.
extern "C" __attribute__((weak)) void tamzil_nats_runtime_finish_work();

// Defined by the sanitizers where the build has them.
extern "C" __attribute__((weak)) void __sanitizer_print_stack_trace();
extern "C" __attribute__((weak)) void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, std::size_t size);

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

// Whether the call and path were already reported in the running case: a loop that repeats one
// call fails its case once.
bool reportedBefore(const char* call, const char* path) {
    std::lock_guard lock(reportedMutex);
    return !reportedInCase.insert(std::string(call) + '\0' + path).second;
}

// A disk call on a marked thread fails the case that made it, with the call, the path and (from
// the kernel's filter) the stack, and is said on standard error. With the check's failing mode
// off it is said there only.
void failDiskCall(const char* call, const char* path, const char* role, const std::string& stack) {
    const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string testName = running == nullptr ? std::string("(outside a case)")
                                                    : std::string(running->test_suite_name()) + "." + running->name();
    const std::string finding = std::string(call) + "(\"" + path + "\") on a thread that calls share (" + role + ")";
    addToLog(testName + "\t" + call + "\t" + path + "\t" + role + "\n");
    std::fprintf(stderr, "disk call on a marked thread: %s in %s\n%s", finding.c_str(), testName.c_str(), stack.c_str());
    if (diskCallsFail(running)) ADD_FAILURE() << "disk call on a marked thread: " << finding << "\n" << stack;
}

// The library-call check's findings (threads marked without the filter): its stack only when asked.
void failLibraryDiskCall(const char* call, const char* path, const char* role) {
    if (reportedBefore(call, path)) return;
    if (stacksWanted() && __sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
    failDiskCall(call, path, role, "");
}

// The stack of a trapped call, symbolized where the sanitizers can, else as addresses, each line cut short.
std::string describeStack(const tamzil::platform::DiskCallFilter::Finding& finding) {
    constexpr int shownFrames = 24;
    constexpr std::size_t lineLimit = 240;
    std::string stack;
    for (int i = 0; i < finding.frameCount && i < shownFrames; ++i) {
        char line[4096] = "";
        if (__sanitizer_symbolize_pc != nullptr) __sanitizer_symbolize_pc(finding.frames[i], "%F %L", line, sizeof line);
        if (line[0] == '\0') std::snprintf(line, sizeof line, "%p", finding.frames[i]);
        std::string shown(line);
        if (shown.size() > lineLimit) shown = shown.substr(0, lineLimit) + "…";
        stack += "    #" + std::to_string(i) + " " + shown + "\n";
    }
    return stack;
}

// The kernel filter's findings come inside its handler, on the trapped thread, which may start no
// process: a thread made before any filter symbolizes the stack (the symbolizer is a child
// process) and fails the case, while the trapped thread waits for it.
class FilterFindingDesk {
public:
    static FilterFindingDesk& shared() {
        static auto* desk = new FilterFindingDesk;
        return *desk;
    }

    static void report(const tamzil::platform::DiskCallFilter::Finding& finding) { shared().hand(finding); }

private:
    FilterFindingDesk() { std::thread([this] { serve(); }).detach(); }

    void hand(const tamzil::platform::DiskCallFilter::Finding& finding) {
        if (reportedBefore(finding.call, finding.path)) return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return pending_ == nullptr; });
        pending_ = &finding;
        changed_.notify_all();
        changed_.wait(lock, [this, &finding] { return pending_ != &finding; });
    }

    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return pending_ != nullptr; });
            const auto& finding = *pending_;
            lock.unlock();
            failDiskCall(finding.call, finding.path, finding.role, describeStack(finding));
            lock.lock();
            pending_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const tamzil::platform::DiskCallFilter::Finding* pending_ = nullptr;
};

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
    // First, while this process holds nothing: every child of the cases comes from the spawner.
    tamzil::platform::ChildSpawner::start();
    // Before any other thread: the filter's starter and the desk are made without a filter.
    tamzil::platform::DiskCallFilter::enable(FilterFindingDesk::report);
    (void)FilterFindingDesk::shared();
    // As NatsRuntime::keepTlsStateAtExit: libnats frees its TLS state itself when it closes.
    // Its configuration files read here, as the host reads them before its loop threads start.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // The local time zone too: gRPC's status texts format a time in it, which first reads its file.
    (void)absl::LocalTimeZone();
    // And the system's trust roots, which the host's TLS contexts take from memory.
    (void)tamzil::platform::SystemTrustRoots::shared();
    // And the user's own entry, which the user database (NSS) may serve from files or the network.
    tamzil::platform::UserAccount::prime();
    // And the C library's time zone and message catalogs, which its first localtime and strerror read.
    ::tzset();
    (void)std::strerror(ENOENT);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NatsLibraryEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DiskCallCaseListener);
    tamzil::testing::reportDiskCallsTo(failLibraryDiskCall);
    return RUN_ALL_TESTS();
}
