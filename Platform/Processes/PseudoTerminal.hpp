// A child program started on a new pseudo-terminal (as forkpty would), and the window size of one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tamzil::platform {

struct PseudoTerminalChild {
    pid_t pid = -1;
    int masterFd = -1;  // close-on-exec from its opening on, owned by the caller
};

// How the child closes the host's descriptors before it becomes the program: close_range, and
// where the kernel lacks it (before 5.9) as closefrom does, each descriptor /proc/self/fd lists
// (after one close that makes room for that folder when the table is full), or, without /proc,
// each number poll finds open, asked in batches up to the highest a descriptor can have (the hard
// limit, at most 2^20). A test takes either fallback on any kernel.
enum class DescriptorSweep { closeRange, withoutCloseRange, withoutProc };

// Forks a child on a new PTY of rows x columns (no descriptor of the PTY is ever
// open without close-on-exec, so programs that other threads start meanwhile
// never hold it); the child leads a new session
// whose controlling terminal is the PTY, enters the directory (ignoring a
// failure), and executes argv[0] with argv and the environment ("key=value"
// texts); it exits with 127 when that fails. Throws std::system_error with the
// fork's errno when the PTY cannot be made.
PseudoTerminalChild forkPseudoTerminal(const std::string& directory, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment, unsigned short rows,
                                       unsigned short columns, DescriptorSweep sweep = DescriptorSweep::closeRange);

// Sets the PTY's window size; the result is not examined.
void setPseudoTerminalSize(int masterFd, unsigned short rows, unsigned short columns);

}  // namespace tamzil::platform
