// XcodeBuildStore: record files through BuildRecordFile, look-ups that consult the promotions first.
#include "Tamzil_Host/AppBuilds/XcodeBuildStore.hpp"

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordFile.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"

namespace tamzil::host {

XcodeBuildStore::XcodeBuildStore(std::filesystem::path supportDirectory)
    : buildsRoot_(std::move(supportDirectory) / "builds") {}

std::string XcodeBuildStore::workspaceKey(const std::filesystem::path& root) { return buildWorkspaceKey(root); }

void XcodeBuildStore::writeBuildRecord(const v1::xcode::Build& build, const std::filesystem::path& folder) {
    BuildRecordFile::write(build, folder);
}

std::optional<v1::xcode::Build> XcodeBuildStore::readBuildRecord(const std::filesystem::path& folder) {
    v1::xcode::Build build;
    if (!BuildRecordFile::read(folder, build)) return std::nullopt;
    return build;
}

std::optional<std::filesystem::path> XcodeBuildStore::promotedFolder(const std::string& buildId) const {
    const auto promoted = registry_.promotedDirectory(buildId);
    if (promoted && BuildFolders::existsQuietly(*promoted)) return promoted;
    return std::nullopt;
}

std::optional<std::filesystem::path> XcodeBuildStore::locateBuildDirectory(const std::string& buildId) const {
    if (!BuildFolders::isBuildId(buildId)) return std::nullopt;
    if (auto promoted = promotedFolder(buildId)) return promoted;
    return BuildFolders::findRecordFolder(buildsRoot_, buildId, true);
}

std::optional<std::filesystem::path> XcodeBuildStore::locateFinishedBuildDirectory(const std::string& buildId) const {
    if (!BuildFolders::isBuildId(buildId)) return std::nullopt;
    if (auto promoted = promotedFolder(buildId)) return promoted;
    return BuildFolders::findRecordFolder(buildsRoot_, buildId, false);
}

}  // namespace tamzil::host
