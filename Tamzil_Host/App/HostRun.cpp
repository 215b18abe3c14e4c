// HostRun: quit signals, the launch on the main executor and the headless run.
#include "Tamzil_Host/App/HostRun.hpp"
#include "Tamzil_Host/App/TrappedDiskCallLog.hpp"
#include "Platform/Files/DiskCallRestriction.hpp"

#include "Platform/Memory/FreedMemory.hpp"
#include "Platform/Processes/ChildSpawner.hpp"
#include "Platform/Processes/SpawnGate.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/App/AppDelegate.hpp"
#include "Tamzil_Host/App/DisplayProbe.hpp"
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/TerminalForms.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/AdoptedChildReaper.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "TamzilBus/NatsRuntime.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace tamzil::app {

namespace asio = boost::asio;

namespace {

bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// The quit signals' numbers, written by their handler and read by the quit signals' thread.
int quitSignalPipe[2] = {-1, -1};

constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The process that handles the quit signals; a child forked from it keeps the handler until it starts its program.
pid_t quitSignalOwner = 0;

void noteQuitSignal(int number, siginfo_t* info, void*) {
    const int saved = errno;
    if (::getpid() != quitSignalOwner) {
        // A child between its fork and its program (a terminal's shell): the signal ends it, as
        // it would end the program, instead of counting as the host's second quit.
        ::signal(number, SIG_DFL);
        ::raise(number);
        errno = saved;
        return;
    }
    // One the process sent itself is no quit: GLib's shared session-bus connection raises SIGTERM
    // when that bus goes, and a library may do the same. A quit comes from another process.
    if (info != nullptr && info->si_pid == ::getpid()) return;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(quitSignalPipe[1], &byte, 1);
    errno = saved;
}

void readQuitSignals(std::weak_ptr<AppDelegate> weak) {
    for (;;) {
        unsigned char number = 0;
        const auto got = ::read(quitSignalPipe[0], &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        if (const auto delegate = weak.lock()) delegate->quitSignalled();
    }
}

}  // namespace

std::string HostRun::becomeWindowedProgram(int argc, char** argv) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "this program's path: " + error.message();
    const auto windowed = self.parent_path() / windowedProgramName;
    if (const auto problem = DisplayProbe::problem(windowed); !problem.empty()) return problem;
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(const_cast<char*>(DisplayProbe::openedArgument));
    arguments.push_back(nullptr);
    // The windowed program makes its own spawner; this one would stay behind as a child of it.
    platform::ChildSpawner::end();
    ::execv(windowed.c_str(), arguments.data());
    const int execError = errno;
    // Still only the probe's pool runs beside this thread, which a fork leaves behind.
    platform::ChildSpawner::start();
    return windowed.string() + ": " + std::strerror(execError);
}

void HostRun::prepareProcess() {
    applyProcessSettings();
    // Before any thread, so the filter's starter is made without one.
    TrappedDiskCallLog::enableWhenAsked();
    // Before any child: what a child detaches stays below the host, where the quit finds it.
    host::AdoptedChildReaper::startForProcess();
    // Started from a terminal or by another program, the log lines follow on standard error.
    if (!platform::JournaldSystemLog::outputGoesToJournal()) platform::JournaldSystemLog::echoToStandardError(true);
}

void HostRun::applyProcessSettings(Allocator allocator) {
    // Before any thread: with the threads on two heaps the application's FreedMemoryWatch hands a
    // burst's free memory back, and buffers of up to 32 MiB stay in them (a lower mmap threshold
    // would make every large buffer a fresh, zeroed mapping).
    if (allocator == Allocator::host) platform::FreedMemory::useHostAllocator();
    bus::NatsRuntime::keepTlsStateAtExit();
    // Closing a terminal or cancelling a run must work also once the callers' work holds every descriptor.
    host::ProcessTree::prepareKillSweeps();
    ignoreBrokenPipes();
    // Lines on standard output reach a pipe's reader as they are written, not when a block fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void HostRun::ignoreBrokenPipes() {
    // A peer that went (an X server, a reader of a pipe) fails the write with EPIPE instead of ending
    // the host: libraries such as Xlib write to their sockets without MSG_NOSIGNAL. Children get the
    // default back at their spawn.
    ::signal(SIGPIPE, SIG_IGN);
}

bool HostRun::hasDisplay(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return false;
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM");
}

void HostRun::handleQuitSignals(HostApplication&, const std::shared_ptr<AppDelegate>& delegate) {
    if (::pipe2(quitSignalPipe, O_CLOEXEC) != 0) {
        std::perror("tamzil-host: no pipe for the quit signals");
        return;
    }
    quitSignalOwner = ::getpid();
    struct sigaction action {};
    action.sa_sigaction = noteQuitSignal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // A hang-up (the terminal or the session that started the host went) quits as SIGTERM does.
    for (const int number : quitSignals) ::sigaction(number, &action, nullptr);
    // Never joined: it ends with the process.
    std::thread(readQuitSignals, std::weak_ptr<AppDelegate>(delegate)).detach();
}

void HostRun::launch(HostApplication& application, AppDelegate& delegate) {
    std::promise<void> launched;
    asio::post(application.mainExecutor(), [&] {
        try {
            // The start-up's own steps, before the host serves anything (the main thread waits for
            // them), are the disk call filter's named exception; what they start runs checked.
            platform::DiskCallRestriction::Allowance startUp("the launch, before the host serves");
            delegate.applicationDidFinishLaunching();
        } catch (const std::exception& error) {
            host::LogMetadata metadata = host::LogMetadata::object();
            metadata["error"] = error.what();
            application.logger().log("error", AppDelegate::category, "launch step failed", metadata);
        }
        launched.set_value();
    });
    launched.get_future().wait();
}

void HostRun::headless(HostApplication& application, bool terminalForms) {
    std::promise<void> terminated;
    std::once_flag answered;
    const auto delegate = AppDelegate::create(application, [&] { std::call_once(answered, [&] { terminated.set_value(); }); });
    handleQuitSignals(application, delegate);
    launch(application, *delegate);
    application.logger().log("info", AppDelegate::category, "no display — running headless");
    std::unique_ptr<TerminalForms> forms;
    if (terminalForms) forms = TerminalForms::start(application);
    terminated.get_future().wait();
    if (forms) forms->stop();
    delegate->applicationWillTerminate();
    endAgentProcesses(application);
    endChildProcesses();
    exitNow(0);
}

void HostRun::endAgentProcesses(HostApplication& application) { application.agentRuns().endProcessesBeforeExit(); }

host::HeldDescendants HostRun::childProcesses() { return host::HeldDescendants::list(::getpid()); }

void HostRun::signalChildProcesses(int signal) { childProcesses().signal(signal); }

void HostRun::adoptOrphanedChildren() {
    // Made so at the start already; again for a process that did not go through prepareProcess.
    host::AdoptedChildReaper::becomeSubreaper();
}

void HostRun::quitBegins() { adoptOrphanedChildren(); }

void HostRun::endChildProcesses(std::chrono::milliseconds grace) {
    quitBegins();
    platform::SpawnGate::shut();
    // No start comes after the gate: the spawner goes at once (it holds nothing that could wait).
    platform::ChildSpawner::end();
    auto children = childProcesses();
    children.signal(SIGTERM);
    // No notice comes when a process that is not a child of this one ends: look again now and then.
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!children.allEnded() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    children.signal(SIGKILL);
    killRemainingChildren();
}

void HostRun::killRemainingChildren() {
    adoptOrphanedChildren();
    platform::SpawnGate::shut();
    platform::ChildSpawner::end();
    // What a process started while it was being ended comes back below this one as its parent
    // ends: the looks go on until one finds nothing alive, or the limit (a process stuck in a
    // disk ends only when the disk answers).
    const auto until = std::chrono::steady_clock::now() + finalKillLimit;
    for (;;) {
        auto living = childProcesses();
        if (living.allEnded()) return;
        living.signal(SIGKILL);
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void HostRun::exitNow(int status) {
    // Not fflush(nullptr): it would wait for standard input's lock, held by a terminal read.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace tamzil::app
