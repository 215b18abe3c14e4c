// The `xcode` bus family: project discovery, archive-and-export builds, their records and install links.
#pragma once

#include "Tamzil_Host/AppBuilds/XcodeBuildEvents.hpp"
#include "Tamzil_Host/AppBuilds/XcodeBuildStore.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::identity {
class InstallArtifactToken;
}

namespace tamzil::host {

class RemoteLogger;

// Every handler and every step of a build runs on the service's strand (the family's
// main thread); tools run as child processes that are awaited, never waited for.
class XcodeService : public std::enable_shared_from_this<XcodeService> {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;
        BusPublishing* publishing = nullptr;
        RemoteLogger* logger = nullptr;
        // ~/.tamzil: the builds folder lives in it.
        std::filesystem::path supportDirectory;
        std::string hostDeviceId;
        identity::InstallArtifactToken* tokens = nullptr;
        // The https base of install-manifest links, ending in "/ota/".
        std::string otaLinkBaseUrl;
        // The archive and export runs each end past this (tests set it short).
        std::chrono::milliseconds toolTimeLimit = BuildRunRegistry<XcodeBuildRun>::toolTimeLimit;
        // The build-settings query is ended past this (tests set it short).
        std::chrono::milliseconds settingsTimeLimit{180'000};
        // The Info.plist reader; empty for the one beside the running executable (test programs,
        // which run from elsewhere, name the one the build made).
        std::filesystem::path propertyListReader;
        // Where every disk step of the family runs, each within its bound (the workspace check, the
        // builds folder's reads, a build's records and promotion, the install downloads' reads);
        // one of its own when none is given.
        std::shared_ptr<DiskWorkRunner> diskWork;
    };

    static std::shared_ptr<XcodeService> make(Dependencies dependencies);

    // The family's six methods, built once.
    const BusMethodTable& methodTable() const { return table_; }

    boost::asio::awaitable<v1::xcode::ListResponse> listProjects(v1::xcode::ListRequest request);
    boost::asio::awaitable<v1::xcode::BuildsResponse> listBuilds(v1::xcode::BuildsRequest request);
    boost::asio::awaitable<v1::xcode::BuildResponse> startBuild(v1::xcode::BuildRequest request, std::string userId,
                                                                std::optional<std::string> fromDevice,
                                                                std::optional<std::string> streamSubject);
    boost::asio::awaitable<v1::xcode::CancelBuildResponse> cancelBuild(v1::xcode::CancelBuildRequest request,
                                                                       std::string userId,
                                                                       std::optional<std::string> fromDevice);
    boost::asio::awaitable<v1::xcode::DeleteBuildResponse> deleteBuild(v1::xcode::DeleteBuildRequest request,
                                                                       std::string userId,
                                                                       std::optional<std::string> fromDevice);
    boost::asio::awaitable<v1::xcode::InstallUrlResponse> getInstallUrl(v1::xcode::InstallUrlRequest request,
                                                                        std::string userId,
                                                                        std::optional<std::string> fromDevice);

    // A workspace-relative path from a request, inside the root by its text (no disk work).
    static std::filesystem::path workspaceRelativePath(const std::filesystem::path& root, std::string_view value,
                                                       const std::string& field);
    // Whether the links the path's components hold lead it out of the root (disk work).
    static bool linksLeadOutside(const std::filesystem::path& candidate, const std::filesystem::path& root);

    XcodeBuildStore& store() { return store_; }
    const XcodeBuildEvents& events() const { return events_; }
    const Dependencies& dependencies() const { return deps_; }
    boost::asio::any_io_executor strand() const { return strand_; }

private:
    explicit XcodeService(Dependencies dependencies);
    void buildTable();

    static boost::asio::awaitable<v1::xcode::BuildResponse> startOnStrand(std::shared_ptr<XcodeService> self,
                                                                          v1::xcode::BuildRequest request,
                                                                          std::string userId,
                                                                          std::optional<std::string> fromDevice,
                                                                          std::optional<std::string> streamSubject);
    static boost::asio::awaitable<void> removeOnStrand(std::shared_ptr<XcodeService> self, std::string buildId,
                                                       std::string userId, std::optional<std::string> fromDevice,
                                                       bool deleting);
    static boost::asio::awaitable<v1::xcode::InstallUrlResponse> installUrlOnStrand(std::shared_ptr<XcodeService> self,
                                                                                    std::string buildId,
                                                                                    std::string userId,
                                                                                    std::optional<std::string> fromDevice);
    // A stored build's folder and its record as the disk has them; read on the runner.
    struct StoredBuild {
        std::optional<std::filesystem::path> folder;
        std::optional<v1::xcode::Build> build;
    };
    StoredBuild storedBuild(const std::string& buildId) const;
    static boost::asio::awaitable<void> publishDeleted(std::shared_ptr<XcodeService> self, std::string userId,
                                                       v1::xcode::Build build, std::optional<std::string> device);

    Dependencies deps_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    XcodeBuildStore store_;
    XcodeBuildEvents events_;
    BusMethodTable table_;
};

}  // namespace tamzil::host
