// Where Xcode build records live: ~/.tamzil/builds/<workspace key>/[.staging/]<build id>/build.json, and the run registry.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildRunRegistry.hpp"
#include "Tamzil_Host/AppBuilds/XcodeBuildRun.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tamzil::host {

class XcodeBuildStore {
public:
    explicit XcodeBuildStore(std::filesystem::path supportDirectory);

    static std::string workspaceKey(const std::filesystem::path& root);
    std::filesystem::path buildsRoot() const { return buildsRoot_; }

    static void writeBuildRecord(const v1::xcode::Build& build, const std::filesystem::path& folder);
    static std::optional<v1::xcode::Build> readBuildRecord(const std::filesystem::path& folder);

    // The folder of a build, promoted or staged; nothing for a text that is not a build id.
    std::optional<std::filesystem::path> locateBuildDirectory(const std::string& buildId) const;
    // The same without staging folders: what install downloads are served from.
    std::optional<std::filesystem::path> locateFinishedBuildDirectory(const std::string& buildId) const;

    BuildRunRegistry<XcodeBuildRun>& registry() { return registry_; }
    const BuildRunRegistry<XcodeBuildRun>& registry() const { return registry_; }

private:
    std::optional<std::filesystem::path> promotedFolder(const std::string& buildId) const;

    std::filesystem::path buildsRoot_;
    BuildRunRegistry<XcodeBuildRun> registry_;
};

}  // namespace tamzil::host
