// HostRun: quit signals, the launch on the main executor and the headless run.
#include "Tamzil_Host/App/HostRun.hpp"

#include "Platform/Memory/FreedMemory.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/App/AppDelegate.hpp"
#include "Tamzil_Host/App/DisplayProbe.hpp"
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/TerminalForms.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "TamzilBus/NatsRuntime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

namespace tamzil::app {

namespace asio = boost::asio;

namespace {

bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

void awaitSignal(const std::shared_ptr<asio::signal_set>& signals, std::weak_ptr<AppDelegate> weak,
                 asio::any_io_executor main) {
    signals->async_wait([signals, weak, main](const boost::system::error_code& error, int) {
        if (error) return;
        asio::post(main, [weak] {
            if (const auto delegate = weak.lock()) delegate->requestQuit();
        });
        awaitSignal(signals, weak, main);
    });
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
    ::execv(windowed.c_str(), arguments.data());
    return windowed.string() + ": " + std::strerror(errno);
}

void HostRun::prepareProcess() {
    applyProcessSettings();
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

void HostRun::handleQuitSignals(HostApplication& application, const std::shared_ptr<AppDelegate>& delegate) {
    auto signals = std::make_shared<asio::signal_set>(application.mainExecutor(), SIGTERM, SIGINT);
    awaitSignal(signals, delegate, application.mainExecutor());
}

void HostRun::launch(HostApplication& application, AppDelegate& delegate) {
    std::promise<void> launched;
    asio::post(application.mainExecutor(), [&] {
        try {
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
    exitNow(0);
}

void HostRun::endAgentProcesses(HostApplication& application) { application.agentRuns().endProcessesBeforeExit(); }

void HostRun::exitNow(int status) {
    // Not fflush(nullptr): it would wait for standard input's lock, held by a terminal read.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace tamzil::app
