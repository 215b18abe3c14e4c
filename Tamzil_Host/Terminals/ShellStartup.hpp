// The start-up plan of a terminal shell: a generated rc file for zsh and bash with the plain prompt and OSC 133 marks.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

struct ShellStartup {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::optional<std::string> rcDirectory;
    // The folder, open with a lock on it, for as long as it is in use. The kernel drops the lock
    // when the descriptor closes, so it ends with this process however the process ends: a
    // folder nobody holds was left by a host that is gone.
    std::shared_ptr<platform::UniqueDescriptor> rcHold;
};

class ShellStartupFiles {
public:
    static constexpr const char* zshPrefix = "tamzil-zsh";
    static constexpr const char* bashPrefix = "tamzil-bash";
    static const std::string& zshrc();
    static const std::string& bashrc();

    // temporaryRoot: the per-user temporary folder (the system's when empty).
    explicit ShellStartupFiles(std::filesystem::path temporaryRoot = {});

    // Never fails: a folder or file that cannot be made gives the shell's fallback plan.
    ShellStartup shellStartup(const std::string& shellPath) const;
    struct RcDirectory {
        std::string path;
        std::shared_ptr<platform::UniqueDescriptor> hold;
    };
    // temporaryRoot + "/" + prefix + "-" + upper-case UUID, created and held; nullopt on failure.
    std::optional<RcDirectory> makeRcDirectory(const std::string& prefix) const;
    static bool writeRcFile(const std::string& directory, const std::string& name, const std::string& text);
    // Removes the folder with its contents; errors (a folder already gone) are ignored.
    static void removeRcDirectory(const std::string& directory);
    // Removes the rc folders in the temporary root that hosts now gone left behind (one per
    // terminal of a host ended by SIGKILL): only folders of this user, named as made here,
    // whose rc file was written and that nobody holds. Links are never followed. Returns how many.
    std::size_t sweepAbandoned() const;
    const std::filesystem::path& temporaryRoot() const { return temporaryRoot_; }

private:
    std::filesystem::path temporaryRoot_;
};

}  // namespace tamzil::host
