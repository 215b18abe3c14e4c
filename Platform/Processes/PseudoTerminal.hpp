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

// How the child leaves the host's descriptors to its exec to close (each marked close-on-exec,
// never closed before the exec, where a file on a disk that does not answer would hold it):
// close_range, and where the kernel lacks its marking (before 5.11) each descriptor
// /proc/self/fd lists, or, without /proc (or room in a full table to open it), each number poll
// finds open, asked in batches up to the highest a descriptor can have (the hard limit, at most
// 2^20). A test takes either fallback on any kernel.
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
