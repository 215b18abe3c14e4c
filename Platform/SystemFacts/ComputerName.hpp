// The names the computer goes by: the one its user gave it and its network host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::platform {

// The user-visible name is systemd's PRETTY_HOSTNAME in /etc/machine-info
// (what desktop settings call the device name); the network name is the
// kernel's host name.
class ComputerName {
public:
    // Points the machine-info file elsewhere: read only by the test build's copy of this class
    // (tests/Platform/ComputerNameWithTestSettings.cpp), never by the programs.
    static constexpr const char* machineInfoPathVariable = "TAMZIL_MACHINE_INFO_PATH";
    static constexpr const char* defaultMachineInfoPath = "/etc/machine-info";

    // nullopt when the file is missing or holds no non-empty name.
    static std::optional<std::string> userVisibleName();
    // nullopt when the system reports none.
    static std::optional<std::string> networkName();

    // The PRETTY_HOSTNAME value of a machine-info text (environment-file
    // syntax: comments, single or double quotes, backslash escapes).
    static std::optional<std::string> prettyHostNameIn(std::string_view machineInfo);
};

}  // namespace tamzil::platform
