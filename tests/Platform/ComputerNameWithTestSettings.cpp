// The computer's names as the unit tests read them: the machine-info file's path may be set through TAMZIL_MACHINE_INFO_PATH.
#define TAMZIL_MACHINE_INFO_SETTING 1
#include "Platform/SystemFacts/ComputerName.cpp"
