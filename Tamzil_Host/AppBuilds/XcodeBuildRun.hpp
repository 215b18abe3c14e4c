// One Xcode build as start_build describes it to the pipeline.
#pragma once

#include "tamzil/v1/xcode/xcode.pb.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tamzil::host {

struct XcodeBuildRun {
    std::string buildId;
    std::string requestId;
    std::string workspaceKey;
    // The workspace folder as the request named it; empty without one.
    std::string workspaceAddress;
    std::string userId;
    std::filesystem::path stagingDir;
    std::filesystem::path projectBundle;
    std::string scheme;
    std::string configuration;
    v1::xcode::ExportMethod method = v1::xcode::EXPORT_METHOD_AD_HOC;
    std::optional<std::string> fromDevice;
    std::optional<std::string> streamSubject;
    v1::xcode::Build build;
};

}  // namespace tamzil::host
