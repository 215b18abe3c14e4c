// The host's support paths and its identity on the bus.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::app {

// There is no configuration file: the roots derive from the user's home
// folder. Every member but hostName is computed once, on first use, and kept
// for the life of the process; the first use creates its folder (failures are
// left to whoever uses the path).
class Config {
public:
    Config() = delete;

    static const std::filesystem::path& supportDirectory();    // ~/.tamzil
    static const std::filesystem::path& credentialsFile();     // ~/.tamzil/credentials.json
    static const std::filesystem::path& filesDatabase();       // ~/.tamzil/files.db
    static const std::filesystem::path& deviceIdFile();        // ~/.tamzil/mac-host-device-id
    static const std::filesystem::path& reposDirectory();      // ~/tamzil/repos
    static const std::filesystem::path& bareDirectory();       // ~/tamzil/bare
    static const std::filesystem::path& worktreesDirectory();  // ~/tamzil/worktrees

    // The id that names this host in every subject and pairing statement.
    // Its first use ends the process (status 1) when the id file exists but
    // cannot be read, is blank, or a new id cannot be written. A missing id is
    // made under the home folder's lock, so hosts started at once share one.
    static const std::string& deviceId();

    // The name shown to paired phones, read afresh at every call.
    static std::string hostName();

    // The folder home/relative, created with any missing parents.
    static std::filesystem::path homeSubdirectory(const std::filesystem::path& relative);

    // Sends the device lines to another logger (tests read them there).
    static void useLogger(host::RemoteLogger& logger);

private:
    static std::optional<std::string> readDeviceIdFile();
    static std::string loadDeviceId();
    static std::string createDeviceId();
};

// The user-visible name, else the network name, else "Mac" (empty counts as
// missing), without a trailing ".local".
std::string hostNameFrom(const std::optional<std::string>& userVisibleName, const std::optional<std::string>& networkName);

}  // namespace tamzil::app
