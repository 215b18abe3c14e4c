// Finding the Gradle projects of a workspace, their application modules, and workspace-relative project paths.
#pragma once

#include "tamzil/v1/android/android.pb.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {

class DiskWorkRunner;

class AndroidDiscovery {
public:
    static const std::vector<std::string>& skippedDirectoryNames();

    static std::string findCommand(const std::filesystem::path& root);
    // The folders of the settings files the search finds, once each; reads no file itself.
    static boost::asio::awaitable<std::vector<std::filesystem::path>> findSettingsFolders(std::filesystem::path root);
    // Of those, the ones with a Gradle wrapper, shortest first, at most 20: disk work, on the runner.
    static std::vector<std::filesystem::path> gradleProjects(const std::vector<std::filesystem::path>& settingsFolders);
    static v1::android::Project describeProject(const std::filesystem::path& directory, const std::filesystem::path& root);
    static std::optional<std::filesystem::path> settingsFile(const std::filesystem::path& directory);
    static std::vector<std::string> applicationModules(const std::filesystem::path& project, const std::string& settingsText);
    // The project folder with the path's pieces appended; none when a piece is "." or "..",
    // which would leave the project.
    static std::optional<std::filesystem::path> moduleDirectory(const std::filesystem::path& project,
                                                                std::string_view gradlePath);
    static std::optional<std::filesystem::path> moduleBuildFile(const std::filesystem::path& directory);
    static bool isApplicationBuildScript(std::string_view text);
    static std::string relativeProjectPath(const std::filesystem::path& path, const std::filesystem::path& root);
    // Throws BrokerError "project_path must be workspace-relative" or "project_path escapes workspace root".
    static std::filesystem::path resolveProjectDirectory(const std::filesystem::path& root, std::string_view projectPath);
    // The root with symbolic links resolved, standardized.
    static std::filesystem::path resolvedRoot(const std::filesystem::path& root);

    // The reply of android.list_projects: the root resolved and the projects described on the
    // runner, within the workspace check's bound; the projects found by a child process.
    static boost::asio::awaitable<v1::android::ListResponse> listProjects(std::shared_ptr<DiskWorkRunner> runner,
                                                                          std::filesystem::path root);
};

}  // namespace tamzil::host
