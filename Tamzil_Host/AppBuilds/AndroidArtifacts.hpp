// Collecting the APKs a Gradle assemble task produced, as its output-metadata.json files list them.
#pragma once

#include "Tamzil_Host/AppBuilds/AndroidBuildRun.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::host {

// A collection failure the build records with exactly this code and message.
class AndroidArtifactError : public std::runtime_error {
public:
    AndroidArtifactError(v1::android::AndroidError code, const std::string& message)
        : std::runtime_error(message), code(code) {}
    v1::android::AndroidError code;
};

class AndroidArtifacts {
public:
    struct Collected {
        std::string packageName;
        std::string versionName;
        std::int64_t versionCode = 0;
        std::vector<v1::android::Artifact> artifacts;
    };

    // Every output-metadata.json below the APK root under ".../build/outputs/apk/", sorted by path.
    static std::vector<std::filesystem::path> findOutputMetadataFiles(const std::filesystem::path& apkRoot);
    // Copies the variant's APKs into <staging>/artifacts with their sizes and digests. Throws
    // AndroidArtifactError, or the file error of a copy or a digest.
    static Collected collectArtifacts(const AndroidBuildRun& run);
};

}  // namespace tamzil::host
