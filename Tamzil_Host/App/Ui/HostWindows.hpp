// The host run with its windows: the tray icon and menu window, the pairing window and the approval dialog.
#pragma once

namespace tamzil::app {
class HostApplication;
}

namespace tamzil::app::ui {

class HostWindows {
public:
    // Runs the launch, then the Qt event loop until the quit; returns the exit status
    // after the exit clean-up.
    static int run(HostApplication& application, int argc, char** argv);
    // Opens the display and closes it again: 0 when it could. Qt ends the process with
    // SIGABRT when it cannot, which is why this runs in a child of its own.
    static int openDisplayOnce(int argc, char** argv);
};

}  // namespace tamzil::app::ui
