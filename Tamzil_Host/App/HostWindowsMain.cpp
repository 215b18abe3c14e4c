// The tamzil-host-windows program: the host with its windows, or headless when started without
// a display or with one that cannot be opened.
#include "Platform/Processes/ChildSpawner.hpp"
#include "Tamzil_Host/App/AppDelegate.hpp"
#include "Tamzil_Host/App/DisplayProbe.hpp"
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "Tamzil_Host/App/Ui/HostWindows.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

// Started directly (an autostart entry, a user), the program probes the display itself;
// tamzil-host has already probed before becoming it.
std::string displayProblem(int& argc, char** argv) {
    using tamzil::app::DisplayProbe;
    if (DisplayProbe::takeOpenedArgument(argc, argv)) return {};
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "this program's path: " + error.message();
    return DisplayProbe::problem(self);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tamzil;
    // The probe of a display starts no child.
    if (app::DisplayProbe::isProbe(argc, argv)) return app::ui::HostWindows::openDisplayOnce(argc, argv);
    // First, while the program is one thread holding no file: every child comes from it.
    platform::ChildSpawner::start();
    const bool display = app::HostRun::hasDisplay(argc, argv);
    const std::string windowsUnavailable = display ? displayProblem(argc, argv) : std::string();
    app::HostRun::prepareProcess();
    app::HostApplication application;
    if (display && windowsUnavailable.empty()) {
        const int status = app::ui::HostWindows::run(application, argc, argv);
        app::HostRun::endAgentProcesses(application);
        app::HostRun::endChildProcesses();
        app::HostRun::exitNow(status);
    }
    if (!windowsUnavailable.empty())
        application.logger().log("error", app::AppDelegate::category, "cannot open the windows: " + windowsUnavailable);
    app::HostRun::headless(application, ::isatty(0) == 1);
}
