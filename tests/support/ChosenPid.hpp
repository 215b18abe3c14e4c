// A child that runs until killed under a pid the test chooses, for cases about signals after a pid was freed.
#pragma once

#include <sys/types.h>

#include <string>

namespace tamzil::testing {

// A process made with the given pid, by having the kernel hand it out next, that keeps SIGTERM
// blocked, so a SIGTERM sent to it stays pending where its status shows it; -1 when this machine
// lets no test choose the pid. It writes the machine-wide next pid: a case that calls it runs in
// a CTest group with no other beside it (RUN_SERIAL), so that no other group's pids come round early.
pid_t untilKilledWithPid(pid_t wanted);

// The signals pending for the whole process, as its status shows them ("ShdPnd", hexadecimal).
unsigned long long pendingSignals(pid_t pid);

}  // namespace tamzil::testing
