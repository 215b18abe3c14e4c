// The application shell as the program cases run it: the quit's watchdog may be set through TAMZIL_TEARDOWN_WATCHDOG_MS.
#define TAMZIL_TEARDOWN_WATCHDOG_SETTING 1
#include "Tamzil_Host/App/AppDelegate.cpp"
