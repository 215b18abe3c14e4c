// What a driver asks the engine to start for a turn.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::agents {

struct AgentLaunchSpec {
    std::filesystem::path executable;
    // Without the program name.
    std::vector<std::string> arguments;
    // The child's whole environment; it replaces the host's.
    std::map<std::string, std::string> environment;
    // The child's working directory; the engine uses this, not the context's cwd.
    std::string currentDirectory;
    // True: standard input is a pipe the run can write to; false: the null device.
    bool usesStdin = false;
    // What the driver's launch kept for the turn's start, held until the run has
    // started; a start that ends before (cancelled, failed) lets go of it with this.
    std::shared_ptr<const void> preparedForStart;
};

}  // namespace tamzil::agents
