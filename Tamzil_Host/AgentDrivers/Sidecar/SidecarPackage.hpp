// One sidecar's built-in files and the names its installer uses for it.
#pragma once

#include <string>

namespace tamzil::drivers {

struct SidecarPackage {
    std::string agentName;    // in error texts: "Claude", "Copilot"
    std::string folderName;   // below the application-support folder
    std::string programName;  // the program file in that folder
    std::string logPrefix;    // of the installer's plain log lines
    std::string programText;
    // package.json and package-lock.json: npm installs exactly what the lock
    // names, so the lock is part of the package.
    std::string packageText;
    std::string lockText;

    // The texts built into the host from the sidecars' source files.
    static SidecarPackage claude();
    static SidecarPackage copilot();
};

}  // namespace tamzil::drivers
