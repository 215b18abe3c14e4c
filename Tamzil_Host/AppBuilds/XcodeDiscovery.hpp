// Finding the Xcode projects and workspaces of a workspace folder, with their schemes and bundle identifiers.
#pragma once

#include "tamzil/v1/xcode/xcode.pb.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::host {

class DiskWorkRunner;

class XcodeDiscovery {
public:
    static const std::vector<std::string>& prunedDirectoryNames();

    static std::string findCommand(const std::filesystem::path& root, std::optional<int> maxDepth);
    static boost::asio::awaitable<std::vector<std::filesystem::path>> findContainers(std::filesystem::path root,
                                                                                    std::optional<int> maxDepth);
    static std::vector<std::filesystem::path> filterContainers(const std::vector<std::filesystem::path>& found);
    static std::string relativeProjectPath(const std::filesystem::path& container, const std::filesystem::path& root);
    static std::string bundleIdentifier(const std::filesystem::path& container);
    static void collectSchemes(const std::filesystem::path& container, std::set<std::string>& names);
    // The first 40 member projects the workspace's contents.xcworkspacedata names.
    static std::vector<std::filesystem::path> workspaceMembers(const std::filesystem::path& workspace);
    static std::vector<std::string> containerSchemes(const std::filesystem::path& container);

    // The reply of xcode.list_projects for a resolved root: the containers found by a child
    // process, then what they hold read on the runner, within the workspace check's bound.
    static boost::asio::awaitable<v1::xcode::ListResponse> listProjects(std::shared_ptr<DiskWorkRunner> runner,
                                                                        std::filesystem::path root);
    // Disk work: the listing of the containers found, their schemes and bundle identifiers.
    static v1::xcode::ListResponse describe(const std::vector<std::filesystem::path>& containers,
                                            const std::filesystem::path& root);
};

}  // namespace tamzil::host
