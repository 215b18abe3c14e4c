// One Android build as start_build describes it to the Gradle run.
#pragma once

#include "tamzil/v1/android/android.pb.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tamzil::host {

struct AndroidBuildRun {
    std::string buildId;
    std::string requestId;
    std::string workspaceKey;
    std::string userId;
    std::filesystem::path stagingDir;
    std::filesystem::path projectRoot;
    std::filesystem::path wrapper;
    std::string modulePath;
    std::string variant;
    std::optional<std::string> fromDevice;
    std::optional<std::string> streamSubject;
    v1::android::Build build;
};

}  // namespace tamzil::host
