// The two ways the host program runs: with its windows, or headless on a machine without a display.
#pragma once

#include "Tamzil_Host/Processes/HeldDescendants.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::app {

class AppDelegate;
class HostApplication;

class HostRun {
public:
    // True when a display server is named (DISPLAY, WAYLAND_DISPLAY) or Qt is
    // given a platform of its own (QT_QPA_PLATFORM), and --headless is absent.
    static bool hasDisplay(int argc, char** argv);

    // The windows are a program of their own beside this one, so that a headless run never
    // loads Qt (a fifth of its resident memory). By these names the takeover knows a host, from any folder.
    static constexpr const char* programName = "tamzil-host";
    static constexpr const char* windowedProgramName = "tamzil-host-windows";
    // Becomes the windowed program (same process, arguments and environment) once a probe has
    // opened the display; returns only when it cannot, with the reason.
    static std::string becomeWindowedProgram(int argc, char** argv);

    // What every run sets first: line-buffered output, log lines echoed to standard error
    // outside the journal, libnats' TLS state kept for the threads still running at exit, and
    // the kill sweeps' pool and the quit's detached-child sweep made before any caller's work can
    // take the last descriptor.
    static void prepareProcess();
    // The part of it that shapes how the process runs, without the log's echo: what the
    // benchmarks set to measure the host's own paths. The host's allocator settings (the
    // threads on two of glibc's heaps, with fixed limits: FreedMemory::useHostAllocator) are
    // left out only for a benchmark's run beside glibc's defaults.
    enum class Allocator { host, glibcDefaults };
    static void applyProcessSettings(Allocator allocator = Allocator::host);

    // Runs the launch on the main executor, then waits for the quit, runs the
    // exit clean-up and ends the process. terminalForms: the signed-out views
    // become terminal forms (standard input is a terminal).
    [[noreturn]] static void headless(HostApplication& application, bool terminalForms);

    // Starts SIGTERM, SIGINT and SIGHUP handling, seen by a thread of its own so that a quit is
    // taken while the loop's threads wait on a disk: the first starts the quit (its request on the
    // main executor, its watchdog at once), a later one quits at once. A signal the process sent
    // itself is not a quit. Called once a process.
    static void handleQuitSignals(HostApplication& application, const std::shared_ptr<AppDelegate>& delegate);
    // Posts the launch to the main executor and waits until it has run.
    static void launch(HostApplication& application, AppDelegate& delegate);
    // After the exit clean-up: the agents' process groups (of settled turns too)
    // end before the host does, SIGKILL for what ignores SIGTERM for a second.
    static void endAgentProcesses(HostApplication& application);
    // A process whose parent ends (a daemon's double fork, an exec run's shell the quit kills) is
    // handed to this one rather than to the machine's init, so that it is still below the host
    // when the host ends what it started. prepareProcess makes it so from the start
    // (host::AdoptedChildReaper, which also reaps what is adopted); this is for a process that did not.
    static void adoptOrphanedChildren();
    // The quit's first moment, any thread, at once: the orphans are adopted from here on.
    static void quitBegins();
    // Last before the end, and from the quit's watchdog: no process is started from here on
    // (platform::SpawnGate), and every process the host started that still runs below it (an exec
    // run, a build, a shell a terminal left, a service's children, one started while the quit
    // went on) gets SIGTERM, and SIGKILL once `grace` has passed. Any thread; waits on nothing but time.
    static constexpr std::chrono::milliseconds childEndGrace{1'000};
    static void endChildProcesses(std::chrono::milliseconds grace = childEndGrace);
    // SIGKILL to every process below the host (what its children detached among them), looked for
    // again until none is alive (what one started as it was ended comes back below the host), for
    // at most finalKillLimit.
    static constexpr std::chrono::milliseconds finalKillLimit{500};
    static void killRemainingChildren();
    // The same signal to every process still running below the host, at once.
    static void signalChildProcesses(int signal);
    // Flushes the output and ends the process at once: threads still blocked
    // in a network call must not hold the exit up.
    [[noreturn]] static void exitNow(int status);

private:
    static void ignoreBrokenPipes();
    // Every process below this one, each held through a pidfd taken as it was listed.
    static host::HeldDescendants childProcesses();
};

}  // namespace tamzil::app
