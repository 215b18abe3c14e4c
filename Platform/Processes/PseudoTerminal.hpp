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

// Starts a child on a new PTY of rows x columns through the child spawner, so it holds
// the PTY and nothing else of the host's (no descriptor of the PTY is ever open without
// close-on-exec either); the child leads a new session whose controlling terminal is
// the PTY, enters the directory (ignoring a failure), and executes argv[0] with argv and
// the environment ("key=value" texts); it exits with 127 when that fails. Returns once
// the child exists, before its folder or program is reached. Throws std::system_error
// with the errno when the PTY or the child cannot be made.
PseudoTerminalChild forkPseudoTerminal(const std::string& directory, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment, unsigned short rows,
                                       unsigned short columns);

// Sets the PTY's window size; the result is not examined.
void setPseudoTerminalSize(int masterFd, unsigned short rows, unsigned short columns);

}  // namespace tamzil::platform
