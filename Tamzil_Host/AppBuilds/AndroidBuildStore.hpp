// Where Android build records live: ~/.tamzil/android-builds/<workspace key>/[.staging/]<build id>/, and the run registry.
#pragma once

#include "Tamzil_Host/AppBuilds/AndroidBuildRun.hpp"
#include "Tamzil_Host/AppBuilds/BuildRunRegistry.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

class AndroidBuildStore {
public:
    explicit AndroidBuildStore(std::filesystem::path supportDirectory);

    static std::string workspaceKey(const std::filesystem::path& root);
    // The folder every workspace's builds are kept under.
    const std::filesystem::path& buildsRoot() const { return buildsRoot_; }
    static void writeBuildRecord(const v1::android::Build& build, const std::filesystem::path& folder);
    static std::optional<v1::android::Build> readBuildRecord(const std::filesystem::path& folder);
    std::optional<std::filesystem::path> locateBuildDirectory(const std::string& buildId) const;
    // Moves a folder out of its ".staging" parent into the workspace key folder; others stay.
    static std::filesystem::path promoteStagedDirectory(const std::filesystem::path& folder, const std::string& buildId);
    // Ends in ".apk" (any case) and holds only letters, marks, digits, ".", "_" and "-".
    static bool isValidApkName(std::string_view name);

    BuildRunRegistry<AndroidBuildRun>& registry() { return registry_; }

private:
    std::filesystem::path buildsRoot_;
    BuildRunRegistry<AndroidBuildRun> registry_;
};

}  // namespace tamzil::host
