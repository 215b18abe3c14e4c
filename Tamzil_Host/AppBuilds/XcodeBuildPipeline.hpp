// The archive-and-export pipeline of one Xcode build, from build settings to a promoted, announced record.
#pragma once

#include "Tamzil_Host/AppBuilds/XcodeBuildRun.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

class XcodeService;

class XcodeBuildPipeline {
public:
    using BuildSettings = std::vector<std::map<std::string, std::string>>;

    // Runs on the service's strand; every end leaves a record (or, cancelled, none) and its events.
    static boost::asio::awaitable<void> run(std::shared_ptr<XcodeService> service, XcodeBuildRun run);

    static std::optional<BuildSettings> parseBuildSettings(const std::string& output);
    static std::optional<std::string> selectDevelopmentTeam(const BuildSettings& settings);
    // Development for the configuration Debug in any letter case, else the requested method.
    static v1::xcode::ExportMethod effectiveMethod(const std::string& configuration, v1::xcode::ExportMethod method);
    static std::string exportOptionsPlist(const std::string& teamId, v1::xcode::ExportMethod method);
    static std::optional<std::filesystem::path> findArchivedApp(const std::filesystem::path& archive);
    static void copyAppIcons(const std::filesystem::path& app, const std::filesystem::path& staging);
    static v1::xcode::XcodeError classifyBuildFailure(const std::string& text);
    static v1::xcode::XcodeError classifyExportFailure(const std::string& text);
    // "CURRENT_PROJECT_VERSION=<n>": now in seconds, and never the same twice in a host process.
    static std::string versionOverride();
    // The case name of an error code in lower camel case, e.g. "schemeNotArchiveable".
    static std::string errorCaseName(v1::xcode::XcodeError code);
};

}  // namespace tamzil::host
