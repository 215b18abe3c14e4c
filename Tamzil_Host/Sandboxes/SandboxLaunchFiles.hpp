// The private files a container starts from: the copy of the sandbox tarball it mounts, and its environment file.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tamzil::host {

// Each container has a folder of its own (0700) below the settings' private folder, named after
// the container, so that a delete by a later host process still finds it.
class SandboxLaunchFiles {
public:
    explicit SandboxLaunchFiles(std::filesystem::path root) : root_(std::move(root)) {}

    // A fresh folder holding only a copy of the tarball (its file name kept); the folder to mount.
    std::filesystem::path copyTarball(const std::string& containerName, const std::filesystem::path& tarball) const;
    // The environment as "NAME=value" lines, names in ascending order, empty values left out, in a
    // 0600 file; an entry that such a line cannot carry is refused (invalid argument).
    std::filesystem::path writeEnvironment(const std::string& containerName, const std::map<std::string, std::string>& env) const;
    // The lines of that file.
    static std::string environmentText(const std::map<std::string, std::string>& env);
    void removeEnvironment(const std::string& containerName) const;
    // Removes the container's folder and all in it.
    void remove(const std::string& containerName) const;

private:
    std::filesystem::path privateFolder(const std::string& containerName) const;

    std::filesystem::path root_;
};

}  // namespace tamzil::host
