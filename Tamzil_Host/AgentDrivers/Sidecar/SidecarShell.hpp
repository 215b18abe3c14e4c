// The login shell a sidecar and its npm run are started through.
#pragma once

#include <string>
#include <vector>

namespace tamzil::drivers {

// A login, interactive zsh finds node and npm as the user's own shell does.
class SidecarShell {
public:
    static constexpr const char* program = "/bin/zsh";

    // "-l", "-i", "-c" and the command.
    static std::vector<std::string> arguments(std::string command);
};

}  // namespace tamzil::drivers
