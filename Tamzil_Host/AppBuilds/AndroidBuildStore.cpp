// AndroidBuildStore: the same record files and look-ups as the Xcode store, under android-builds.
#include "Tamzil_Host/AppBuilds/AndroidBuildStore.hpp"

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordFile.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tamzil::host {

AndroidBuildStore::AndroidBuildStore(std::filesystem::path supportDirectory)
    : buildsRoot_(std::move(supportDirectory) / "android-builds") {}

std::string AndroidBuildStore::workspaceKey(const std::filesystem::path& root) { return buildWorkspaceKey(root); }

void AndroidBuildStore::writeBuildRecord(const v1::android::Build& build, const std::filesystem::path& folder) {
    BuildRecordFile::write(build, folder);
}

std::optional<v1::android::Build> AndroidBuildStore::readBuildRecord(const std::filesystem::path& folder) {
    v1::android::Build build;
    if (!BuildRecordFile::read(folder, build)) return std::nullopt;
    return build;
}

std::optional<std::filesystem::path> AndroidBuildStore::locateBuildDirectory(const std::string& buildId) const {
    if (!BuildFolders::isBuildId(buildId)) return std::nullopt;
    const auto promoted = registry_.promotedDirectory(buildId);
    if (promoted && BuildFolders::existsQuietly(*promoted)) return promoted;
    return BuildFolders::findRecordFolder(buildsRoot_, buildId, true);
}

std::filesystem::path AndroidBuildStore::promoteStagedDirectory(const std::filesystem::path& folder,
                                                                const std::string& buildId) {
    const auto parent = folder.parent_path();
    if (parent.filename() != BuildFolders::staging) return folder;
    const auto target = parent.parent_path() / buildId;
    BuildFolders::moveReplacing(folder, target);
    return target;
}

bool AndroidBuildStore::isValidApkName(std::string_view name) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    icu::UnicodeString lower = text;
    lower.toLower(icu::Locale::getRoot());
    if (!lower.endsWith(icu::UnicodeString(u".apk"))) return false;
    std::string roundTrip;
    text.toUTF8String(roundTrip);
    if (roundTrip != name) return false;  // ill-formed UTF-8
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        const bool allowed = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0 || c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace tamzil::host
