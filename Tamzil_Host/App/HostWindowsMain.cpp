// The tamzil-host-windows program: the host with its windows, or headless when started without a display.
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "Tamzil_Host/App/Ui/HostWindows.hpp"

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace tamzil;
    app::HostRun::prepareProcess();
    app::HostApplication application;
    if (app::HostRun::hasDisplay(argc, argv)) {
        const int status = app::ui::HostWindows::run(application, argc, argv);
        app::HostRun::endAgentProcesses(application);
        app::HostRun::exitNow(status);
    }
    app::HostRun::headless(application, ::isatty(0) == 1);
}
