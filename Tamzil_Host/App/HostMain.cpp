// The tamzil-host program: picks the windowed or the headless run and hands over to it.
#include "TamzilBus/NatsRuntime.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "Tamzil_Host/App/Ui/HostWindows.hpp"

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace tamzil;
    bus::NatsRuntime::keepTlsStateAtExit();
    // Lines on standard output reach a pipe's reader as they are written, not when a block fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Started from a terminal or by another program, the log lines follow on standard error.
    if (!platform::JournaldSystemLog::outputGoesToJournal()) platform::JournaldSystemLog::echoToStandardError(true);
    app::HostApplication application;
    if (app::HostRun::hasDisplay(argc, argv)) {
        const int status = app::ui::HostWindows::run(application, argc, argv);
        app::HostRun::endAgentProcesses(application);
        app::HostRun::exitNow(status);
    }
    app::HostRun::headless(application, ::isatty(0) == 1);
}
