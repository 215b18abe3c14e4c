// The `android` bus family: Gradle project discovery, builds through the project's wrapper, their records and install links.
#pragma once

#include "Tamzil_Host/AppBuilds/AndroidBuildEvents.hpp"
#include "Tamzil_Host/AppBuilds/AndroidBuildStore.hpp"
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

// Handlers and build runs share the service's strand; Gradle runs as an awaited child process.
class AndroidService : public std::enable_shared_from_this<AndroidService> {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;
        BusPublishing* publishing = nullptr;
        RemoteLogger* logger = nullptr;
        std::filesystem::path supportDirectory;
        std::string hostDeviceId;
        identity::InstallArtifactToken* tokens = nullptr;
        // The domain of the per-host over-the-air relay.
        std::string otaRelayDomain;
        // The Gradle run ends past this (tests set it short).
        std::chrono::milliseconds toolTimeLimit = BuildRunRegistry<AndroidBuildRun>::toolTimeLimit;
        // Where every disk step of the family runs, each within its bound (the workspace check, the
        // builds folder's reads, a build's records and promotion, the install downloads' reads);
        // one of its own when none is given.
        std::shared_ptr<DiskWorkRunner> diskWork;
    };

    static std::shared_ptr<AndroidService> make(Dependencies dependencies);
    virtual ~AndroidService() = default;

    // The shell that runs the wrapper: /bin/sh (a test's own service names one that cannot be
    // started).
    virtual std::filesystem::path gradleShell() const { return "/bin/sh"; }

    const BusMethodTable& methodTable() const { return table_; }

    boost::asio::awaitable<v1::android::ListResponse> listProjects(v1::android::ListRequest request);
    boost::asio::awaitable<v1::android::BuildsResponse> listBuilds(v1::android::BuildsRequest request);
    boost::asio::awaitable<v1::android::BuildResponse> startBuild(v1::android::BuildRequest request, std::string userId,
                                                                  std::optional<std::string> fromDevice,
                                                                  std::optional<std::string> streamSubject);
    boost::asio::awaitable<v1::android::CancelBuildResponse> cancelBuild(v1::android::CancelBuildRequest request,
                                                                         std::string userId,
                                                                         std::optional<std::string> fromDevice);
    boost::asio::awaitable<v1::android::DeleteBuildResponse> deleteBuild(v1::android::DeleteBuildRequest request,
                                                                         std::string userId,
                                                                         std::optional<std::string> fromDevice);

    boost::asio::awaitable<v1::android::PrepareInstallResponse> prepareInstall(v1::android::PrepareInstallRequest request,
                                                                               std::string userId,
                                                                               std::optional<std::string> fromDevice);

    // "<module>:assemble<Variant>".
    static std::string gradleTask(const std::string& modulePath, const std::string& variant);
    static v1::android::AndroidError classifyFailure(const std::string& tail);
    static bool isValidModulePath(const std::string& modulePath);
    static bool isValidVariant(const std::string& variant);

    AndroidBuildStore& store() { return store_; }
    const AndroidBuildEvents& events() const { return events_; }
    const Dependencies& dependencies() const { return deps_; }
    boost::asio::any_io_executor strand() const { return strand_; }

    // A stored build's folder and its record as the disk has them; read on the runner.
    struct StoredBuild {
        std::optional<std::filesystem::path> folder;
        std::optional<v1::android::Build> build;
    };
    StoredBuild storedBuild(const std::string& buildId) const;

protected:
    explicit AndroidService(Dependencies dependencies);
    // A service just made, here or by a subclass, with its method table built.
    static std::shared_ptr<AndroidService> ready(std::shared_ptr<AndroidService> service);

private:
    void buildTable();

    // Where a start's project is: the workspace with its links resolved, and the project in it.
    struct ProjectLook {
        std::filesystem::path root;
        std::filesystem::path project;
    };
    // Disk work: throws the refusal of a project that escapes the workspace or is no Gradle project.
    static ProjectLook lookAtProject(const std::filesystem::path& checked, const std::string& projectPath);
    static boost::asio::awaitable<std::optional<v1::android::Build>> recordOf(std::shared_ptr<AndroidService> self,
                                                                            std::string buildId);

    static boost::asio::awaitable<v1::android::BuildResponse> startOnStrand(std::shared_ptr<AndroidService> self,
                                                                            v1::android::BuildRequest request,
                                                                            std::string userId,
                                                                            std::optional<std::string> fromDevice,
                                                                            std::optional<std::string> streamSubject);
    static boost::asio::awaitable<void> cancelOnStrand(std::shared_ptr<AndroidService> self, std::string buildId,
                                                       std::string userId, std::optional<std::string> fromDevice);
    static boost::asio::awaitable<void> deleteOnStrand(std::shared_ptr<AndroidService> self, std::string buildId,
                                                       std::string userId, std::optional<std::string> fromDevice);
    static boost::asio::awaitable<void> publishIndex(std::shared_ptr<AndroidService> self, std::string userId,
                                                     v1::android::Build build, v1::android::BuildIndexEvent::Change change,
                                                     std::optional<std::string> device);

    Dependencies deps_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    AndroidBuildStore store_;
    AndroidBuildEvents events_;
    BusMethodTable table_;
};

}  // namespace tamzil::host
