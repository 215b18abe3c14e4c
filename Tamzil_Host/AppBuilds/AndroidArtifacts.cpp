// AndroidArtifacts: a walk that skips hidden and tool folders, bounded metadata JSON, copies inside the output folder only.
#include "Tamzil_Host/AppBuilds/AndroidArtifacts.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Tamzil_Host/AppBuilds/AndroidBuildStore.hpp"
#include "Tamzil_Host/AppBuilds/AndroidDiscovery.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

namespace tamzil::host {

namespace androidwire = v1::android;

namespace {

constexpr std::size_t androidMetadataLimit = 1'048'576;

struct AndroidOutputElement {
    std::optional<std::int64_t> versionCode;
    std::optional<std::string> versionName;
    std::string outputFile;
};

struct AndroidOutputMetadata {
    std::optional<std::string> applicationId;
    std::optional<std::string> variantName;
    std::vector<AndroidOutputElement> elements;
};

template <class T>
bool androidOptionalField(const nlohmann::json& object, const char* key, std::optional<T>& into) {
    const auto found = object.find(key);
    if (found == object.end()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) return false;
        into = found->template get<std::string>();
    } else {
        if (!found->is_number_integer()) return false;
        into = found->template get<std::int64_t>();
    }
    return true;
}

std::optional<AndroidOutputMetadata> androidReadMetadata(const std::filesystem::path& file) {
    std::string bytes;
    try {
        bytes = platform::WorkspaceFileReader::read(file.string(), androidMetadataLimit).bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto parsed = platform::BoundedJson::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& json = *parsed;
    AndroidOutputMetadata metadata;
    if (!androidOptionalField(json, "applicationId", metadata.applicationId) ||
        !androidOptionalField(json, "variantName", metadata.variantName))
        return std::nullopt;
    const auto elements = json.find("elements");
    if (elements == json.end() || !elements->is_array()) return std::nullopt;
    for (const auto& element : *elements) {
        AndroidOutputElement out;
        if (!element.is_object() || !androidOptionalField(element, "versionCode", out.versionCode) ||
            !androidOptionalField(element, "versionName", out.versionName))
            return std::nullopt;
        const auto file = element.find("outputFile");
        if (file == element.end() || !file->is_string()) return std::nullopt;
        out.outputFile = file->get<std::string>();
        metadata.elements.push_back(std::move(out));
    }
    return metadata;
}

bool androidEqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool androidHasComponent(const std::filesystem::path& path, const char* name) {
    return std::any_of(path.begin(), path.end(), [&](const auto& part) { return part == name; });
}

std::filesystem::path androidResolved(const std::filesystem::path& path) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    return standardizedBuildPath(error ? path : resolved);
}

}  // namespace

std::vector<std::filesystem::path> AndroidArtifacts::findOutputMetadataFiles(const std::filesystem::path& apkRoot) {
    std::vector<std::filesystem::path> found;
    if (!BuildFolders::existsQuietly(apkRoot)) return found;
    const auto& skipped = AndroidDiscovery::skippedDirectoryNames();
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(apkRoot, error), end;
    for (; !error && walk != end; walk.increment(error)) {
        const std::string name = walk->path().filename().string();
        std::error_code typeError;
        const bool folder = walk->is_directory(typeError) && !typeError;
        if (!name.empty() && name.front() == '.') {
            if (folder) walk.disable_recursion_pending();
            continue;
        }
        if (folder && std::find(skipped.begin(), skipped.end(), name) != skipped.end()) {
            walk.disable_recursion_pending();
            continue;
        }
        if (name == "output-metadata.json" && walk->path().string().find("/build/outputs/apk/") != std::string::npos)
            found.push_back(walk->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

AndroidArtifacts::Collected AndroidArtifacts::collectArtifacts(const AndroidBuildRun& run) {
    const auto module = AndroidDiscovery::moduleDirectory(run.projectRoot, run.modulePath);
    std::vector<std::filesystem::path> metadataFiles;
    if (module) metadataFiles = findOutputMetadataFiles(*module / "build" / "outputs" / "apk");
    std::optional<std::pair<std::filesystem::path, AndroidOutputMetadata>> chosen;
    for (const auto& file : metadataFiles) {
        if (androidHasComponent(file, "androidTest")) continue;
        auto metadata = androidReadMetadata(file);
        if (!metadata || !metadata->variantName) continue;
        if (androidEqualIgnoringCase(run.variant, *metadata->variantName)) {
            chosen.emplace(file, std::move(*metadata));
            break;
        }
    }
    if (!chosen)
        throw AndroidArtifactError(androidwire::ANDROID_ERROR_ARTIFACT_MISSING,
                                   "Gradle succeeded but produced no APK metadata for variant '" + run.variant + "'");
    const auto outputFolder = androidResolved(chosen->first.parent_path());
    const auto artifactsFolder = run.stagingDir / "artifacts";
    std::filesystem::create_directories(artifactsFolder);
    Collected collected;
    std::set<std::string> names;
    for (const auto& element : chosen->second.elements) {
        const auto file = androidResolved(outputFolder / element.outputFile);
        if (file.string().rfind(outputFolder.string() + "/", 0) != 0) continue;
        std::string extension = file.extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
        if (extension != ".apk" || !BuildFolders::existsQuietly(file)) continue;
        const std::string name = file.filename().string();
        if (!AndroidBuildStore::isValidApkName(name))
            throw AndroidArtifactError(androidwire::ANDROID_ERROR_ARTIFACT_INVALID, "invalid APK name: " + name);
        if (!names.insert(name).second)
            throw AndroidArtifactError(androidwire::ANDROID_ERROR_ARTIFACT_INVALID, "duplicate APK name: " + name);
        const auto copy = artifactsFolder / name;
        if (!DiskWorkRunner::renewBound())
            throw AndroidArtifactError(androidwire::ANDROID_ERROR_ARTIFACT_INVALID, "collection given up: " + name);
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        androidwire::Artifact artifact;
        artifact.set_name(name);
        artifact.set_size_bytes(identity::artifactFileSize(copy).value_or(0));
        artifact.set_sha256(identity::InstallArtifactToken::fileSHA256Hex(copy, &DiskWorkRunner::renewBound));
        collected.artifacts.push_back(std::move(artifact));
    }
    if (collected.artifacts.empty())
        throw AndroidArtifactError(androidwire::ANDROID_ERROR_ARTIFACT_MISSING, "Gradle succeeded but produced no installable APK");
    const auto& metadata = chosen->second;
    collected.packageName = metadata.applicationId.value_or("");
    if (!metadata.elements.empty()) {
        collected.versionName = metadata.elements.front().versionName.value_or("");
        collected.versionCode = metadata.elements.front().versionCode.value_or(0);
    }
    std::sort(collected.artifacts.begin(), collected.artifacts.end(),
              [](const auto& a, const auto& b) { return a.name() < b.name(); });
    return collected;
}

}  // namespace tamzil::host
