// The tamzil-host program: headless on a machine without a display, else it becomes the windowed program.
#include "Platform/Processes/ChildSpawner.hpp"
#include "Tamzil_Host/App/AppDelegate.hpp"
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace tamzil;
    // First, while the program is one thread holding no file: every child comes from it.
    platform::ChildSpawner::start();
    std::string windowsUnavailable;
    if (app::HostRun::hasDisplay(argc, argv)) windowsUnavailable = app::HostRun::becomeWindowedProgram(argc, argv);
    app::HostRun::prepareProcess();
    app::HostApplication application;
    if (!windowsUnavailable.empty())
        application.logger().log("error", app::AppDelegate::category, "cannot open the windows: " + windowsUnavailable);
    app::HostRun::headless(application, ::isatty(0) == 1);
}
