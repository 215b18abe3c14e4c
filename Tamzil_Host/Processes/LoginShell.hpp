// The login shell's argument list the host runs commands and agents through.
#pragma once

#include <string>
#include <vector>

namespace tamzil::host {

// An interactive login shell reads the user's own start-up files, so a command finds what
// the user's PATH and tools set up (node, npm, the agents' programs).
struct LoginShell {
    // "-l", "-i", "-c" and the command.
    static std::vector<std::string> arguments(std::string command);
};

}  // namespace tamzil::host
