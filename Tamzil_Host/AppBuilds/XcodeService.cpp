// XcodeService: the method table, start_build's checks, listing, cancel, delete and install links.
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"
#include "Tamzil_Host/AppBuilds/StagedBuildRecord.hpp"
#include "Tamzil_Host/AppBuilds/XcodeBuildPipeline.hpp"
#include "Tamzil_Host/AppBuilds/XcodeDiscovery.hpp"
#include "Tamzil_Host/AppBuilds/XcodeInstallLinks.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
namespace xcodewire = v1::xcode;
using bus::BusErrorCode;

namespace {

[[noreturn]] void xcodeRefuse(std::string message, BusErrorCode code) {
    throw BrokerError::application(std::move(message), code);
}

bool xcodeIsInside(const std::filesystem::path& candidate, const std::filesystem::path& root) {
    const std::string path = candidate.string();
    const std::string base = root.string();
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') ||
           base == "/";
}

std::filesystem::path xcodeResolvedLinks(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return standardizedBuildPath(path);
    return standardizedBuildPath(resolved);
}

// What a start's look at the project on the disk found.
struct XcodeProjectLook {
    bool outside = false;
    bool exists = false;
};

}  // namespace

std::shared_ptr<XcodeService> XcodeService::make(Dependencies dependencies) {
    auto service = std::shared_ptr<XcodeService>(new XcodeService(std::move(dependencies)));
    service->buildTable();
    return service;
}

XcodeService::XcodeService(Dependencies dependencies)
    : deps_(withDiskWork(std::move(dependencies))),
      strand_(asio::make_strand(deps_.executor)),
      store_(deps_.supportDirectory),
      events_({deps_.executor, deps_.publishing, {}}, deps_.logger, deps_.hostDeviceId) {}

void XcodeService::buildTable() {
    XcodeService* self = this;
    table_.emplace("list_projects", BusMethodAdapter<xcodewire::ListRequest, xcodewire::ListResponse>::plain(
                                        [self](xcodewire::ListRequest r) { return self->listProjects(std::move(r)); }));
    table_.emplace("list_builds", BusMethodAdapter<xcodewire::BuildsRequest, xcodewire::BuildsResponse>::plain(
                                      [self](xcodewire::BuildsRequest r) { return self->listBuilds(std::move(r)); }));
    table_.emplace("start_build",
                   BusMethodAdapter<xcodewire::BuildRequest, xcodewire::BuildResponse>::userCallerDeviceAndStream(
                       [self](xcodewire::BuildRequest r, std::string user, std::optional<std::string> device,
                              std::optional<std::string> stream) {
                           return self->startBuild(std::move(r), std::move(user), std::move(device), std::move(stream));
                       }));
    table_.emplace("cancel_build",
                   BusMethodAdapter<xcodewire::CancelBuildRequest, xcodewire::CancelBuildResponse>::userAndCallerDevice(
                       [self](xcodewire::CancelBuildRequest r, std::string user, std::optional<std::string> device) {
                           return self->cancelBuild(std::move(r), std::move(user), std::move(device));
                       }));
    table_.emplace("get_install_url",
                   BusMethodAdapter<xcodewire::InstallUrlRequest, xcodewire::InstallUrlResponse>::userAndCallerDevice(
                       [self](xcodewire::InstallUrlRequest r, std::string user, std::optional<std::string> device) {
                           return self->getInstallUrl(std::move(r), std::move(user), std::move(device));
                       }));
    table_.emplace("delete_build",
                   BusMethodAdapter<xcodewire::DeleteBuildRequest, xcodewire::DeleteBuildResponse>::userAndCallerDevice(
                       [self](xcodewire::DeleteBuildRequest r, std::string user, std::optional<std::string> device) {
                           return self->deleteBuild(std::move(r), std::move(user), std::move(device));
                       }));
}

std::filesystem::path XcodeService::workspaceRelativePath(const std::filesystem::path& root, std::string_view value,
                                                          const std::string& field) {
    const std::string trimmed(platform::UnicodeText::trimWhitespace(value));
    if (trimmed.empty()) xcodeRefuse(field + " is required", BusErrorCode::invalidArgument);
    if (trimmed.front() == '/' || trimmed.front() == '~')
        xcodeRefuse(field + " must be workspace-relative", BusErrorCode::invalidArgument);
    refuseNulByte(trimmed);
    const auto base = standardizedBuildPath(root);
    const auto candidate = standardizedBuildPath(base / trimmed);
    if (!xcodeIsInside(candidate, base)) xcodeRefuse(field + " escapes workspace root", BusErrorCode::invalidArgument);
    return candidate;
}

bool XcodeService::linksLeadOutside(const std::filesystem::path& candidate, const std::filesystem::path& root) {
    return !xcodeIsInside(xcodeResolvedLinks(candidate), xcodeResolvedLinks(standardizedBuildPath(root)));
}

asio::awaitable<xcodewire::ListResponse> XcodeService::listProjects(xcodewire::ListRequest request) {
    const auto root = co_await resolveWorkspaceCwd(*deps_.diskWork, request.workspace().cwd());
    xcodewire::ListResponse response = co_await XcodeDiscovery::listProjects(deps_.diskWork, root);
    co_return response;
}

asio::awaitable<xcodewire::BuildsResponse> XcodeService::listBuilds(xcodewire::BuildsRequest request) {
    const std::shared_ptr<DiskWorkRunner> runner = deps_.diskWork;
    const auto root = co_await resolveWorkspaceCwd(*runner, request.workspace().cwd());
    // Named, not made: the loop does not touch the state folder, and a missing one lists nothing.
    const auto folder = store_.buildsRoot() / XcodeBuildStore::workspaceKey(root);
    const DiskStep step{folder.string(), folder.string(), buildRecordsBound};
    auto builds = co_await runner->run(step, [folder] {
        return listedBuildsIn<xcodewire::Build>(
            folder, [](const xcodewire::Build& build) { return build.status() == xcodewire::BUILD_STATUS_BUILDING; });
    });
    xcodewire::BuildsResponse response;
    for (auto& build : builds) *response.add_builds() = std::move(build);
    co_return response;
}

asio::awaitable<xcodewire::BuildResponse> XcodeService::startBuild(xcodewire::BuildRequest request, std::string userId,
                                                                   std::optional<std::string> fromDevice,
                                                                   std::optional<std::string> streamSubject) {
    xcodewire::BuildResponse response =
        co_await bus::runOn(strand_,
                            startOnStrand(shared_from_this(), std::move(request), std::move(userId),
                                          std::move(fromDevice), std::move(streamSubject)));
    co_return response;
}

asio::awaitable<xcodewire::BuildResponse> XcodeService::startOnStrand(std::shared_ptr<XcodeService> self,
                                                                      xcodewire::BuildRequest request, std::string userId,
                                                                      std::optional<std::string> fromDevice,
                                                                      std::optional<std::string> streamSubject) {
    const std::shared_ptr<DiskWorkRunner> runner = self->deps_.diskWork;
    const auto root = co_await resolveWorkspaceCwd(*runner, request.workspace().cwd());
    if (request.scheme().empty()) xcodeRefuse("scheme is required", BusErrorCode::invalidArgument);
    const auto bundle = workspaceRelativePath(root, request.project_path(), "project_path");
    // The project's links and its presence, looked at on the runner within the workspace check's bound.
    const DiskStep look{bundle.string(), bundle.string(), workspaceCheckBound};
    const auto seen = co_await runner->run(look, [bundle, root] {
        return XcodeProjectLook{linksLeadOutside(bundle, root), BuildFolders::existsQuietly(bundle)};
    });
    if (seen.outside) xcodeRefuse("project_path escapes workspace root", BusErrorCode::invalidArgument);
    if (bundle.extension() != ".xcodeproj" && bundle.extension() != ".xcworkspace")
        xcodeRefuse("project_path must be a .xcodeproj or .xcworkspace (SPM packages are not archiveable to an IPA)",
                    BusErrorCode::invalidArgument);
    if (!seen.exists) xcodeRefuse("project not found: " + request.project_path(), BusErrorCode::notFound);
    if (streamSubject && !streamSubject->empty() && !bus::BusSubjects::isDeviceEventSubject(*streamSubject, userId))
        xcodeRefuse("stream subject escapes the caller's device.event namespace", BusErrorCode::invalidArgument);
    auto& registry = self->store_.registry();
    if (!request.request_id().empty())
        if (const auto existing = registry.existingBuildId(request.request_id()))
            if (const auto run = registry.activeRun(*existing)) {
                xcodewire::BuildResponse response;
                *response.mutable_build() = run->build;
                co_return response;
            }
    XcodeBuildRun run;
    run.buildId = BuildFolders::newBuildId();
    run.requestId = request.request_id();
    run.workspaceKey = XcodeBuildStore::workspaceKey(root);
    run.workspaceAddress = request.workspace().cwd();
    run.userId = userId;
    // Made by the staged record's write on the runner, not here on the strand.
    run.stagingDir = self->store_.buildsRoot() / run.workspaceKey / BuildFolders::staging / run.buildId;
    run.projectBundle = bundle;
    run.scheme = request.scheme();
    run.configuration = BuildFolders::valueOr(request.configuration(), "Release");
    run.method = request.method() == xcodewire::EXPORT_METHOD_DEVELOPMENT ? xcodewire::EXPORT_METHOD_DEVELOPMENT
                                                                          : xcodewire::EXPORT_METHOD_AD_HOC;
    run.fromDevice = std::move(fromDevice);
    run.streamSubject = std::move(streamSubject);
    run.build.set_build_id(run.buildId);
    run.build.set_scheme(run.scheme);
    run.build.set_status(xcodewire::BUILD_STATUS_BUILDING);
    run.build.set_created_at_ms(BuildFolders::nowMs());
    run.build.set_revision(1);
    run.build.set_configuration(run.configuration);
    // Registered before its first await, so a start of the same request id meanwhile finds it.
    registry.registerRun(run);
    co_await writeStagedRecord(*runner, registry, run.stagingDir, run.build, run.buildId);
    co_await self->events_.publishBuildIndexEvent(userId, run.build, xcodewire::BuildIndexEvent::CHANGE_CREATED,
                                                  run.fromDevice);
    xcodewire::BuildResponse response;
    *response.mutable_build() = run.build;
    asio::co_spawn(self->strand_, XcodeBuildPipeline::run(self, std::move(run)), asio::detached);
    co_return response;
}

asio::awaitable<xcodewire::CancelBuildResponse> XcodeService::cancelBuild(xcodewire::CancelBuildRequest request,
                                                                          std::string userId,
                                                                          std::optional<std::string> fromDevice) {
    if (request.build_id().empty()) xcodeRefuse("build_id is required", BusErrorCode::invalidArgument);
    co_await bus::runOn(strand_,
                        removeOnStrand(shared_from_this(), request.build_id(), std::move(userId), std::move(fromDevice),
                                       false));
    co_return xcodewire::CancelBuildResponse();
}

asio::awaitable<xcodewire::DeleteBuildResponse> XcodeService::deleteBuild(xcodewire::DeleteBuildRequest request,
                                                                          std::string userId,
                                                                          std::optional<std::string> fromDevice) {
    if (request.build_id().empty()) xcodeRefuse("build_id is required", BusErrorCode::invalidArgument);
    co_await bus::runOn(strand_,
                        removeOnStrand(shared_from_this(), request.build_id(), std::move(userId), std::move(fromDevice),
                                       true));
    co_return xcodewire::DeleteBuildResponse();
}

// Cancel of a stored build and delete share the removal; they differ in their refusals and in revoking links.
asio::awaitable<void> XcodeService::removeOnStrand(std::shared_ptr<XcodeService> self, std::string buildId,
                                                   std::string userId, std::optional<std::string> fromDevice,
                                                   bool deleting) {
    auto& registry = self->store_.registry();
    if (!deleting && registry.cancel(buildId)) co_return;
    if (deleting && registry.isRunning(buildId))
        xcodeRefuse("build is running — cancel_build first", BusErrorCode::conflict);
    // The look-up and the change of the stored build are bounded steps of the runner, not the strand's.
    const std::shared_ptr<DiskWorkRunner> runner = self->deps_.diskWork;
    const auto buildsRoot = self->store_.buildsRoot().string();
    const DiskStep lookUp{buildsRoot, buildsRoot, buildRecordsBound, true};
    const auto stored = co_await runner->run(lookUp, [self, buildId] { return self->storedBuild(buildId); });
    if (!stored.folder) xcodeRefuse((deleting ? "build not found: " : "no such build: ") + buildId, BusErrorCode::notFound);
    const auto folder = *stored.folder;
    auto build = stored.build.value_or(xcodewire::Build());
    if (!deleting && build.status() != xcodewire::BUILD_STATUS_BUILDING)
        xcodeRefuse("build is not running: " + buildId, BusErrorCode::conflict);
    if (deleting && self->deps_.tokens) self->deps_.tokens->revoke(buildId);
    const DiskStep change{folder.string(), folder.string(), buildRecordsBound, true};
    co_await runner->run(change, [folder, deleting] {
        if (deleting)
            std::filesystem::remove_all(folder);
        else
            BuildFolders::removeQuietly(folder);
    });
    build.set_build_id(buildId);
    build.set_revision(build.revision() + 1);
    asio::co_spawn(self->strand_, publishDeleted(self, std::move(userId), std::move(build), std::move(fromDevice)),
                   asio::detached);
}

XcodeService::StoredBuild XcodeService::storedBuild(const std::string& buildId) const {
    StoredBuild stored;
    stored.folder = store_.locateBuildDirectory(buildId);
    if (stored.folder) stored.build = XcodeBuildStore::readBuildRecord(*stored.folder);
    return stored;
}

asio::awaitable<void> XcodeService::publishDeleted(std::shared_ptr<XcodeService> self, std::string userId,
                                                   xcodewire::Build build, std::optional<std::string> device) {
    co_await self->events_.publishBuildIndexEvent(std::move(userId), std::move(build),
                                                  xcodewire::BuildIndexEvent::CHANGE_DELETED, std::move(device));
}

asio::awaitable<xcodewire::InstallUrlResponse> XcodeService::getInstallUrl(xcodewire::InstallUrlRequest request,
                                                                           std::string userId,
                                                                           std::optional<std::string> fromDevice) {
    xcodewire::InstallUrlResponse response = co_await bus::runOn(
        strand_, installUrlOnStrand(shared_from_this(), request.build_id(), std::move(userId), std::move(fromDevice)));
    co_return response;
}

asio::awaitable<xcodewire::InstallUrlResponse> XcodeService::installUrlOnStrand(std::shared_ptr<XcodeService> self,
                                                                                std::string buildId, std::string userId,
                                                                                std::optional<std::string> fromDevice) {
    xcodewire::InstallUrlResponse response =
        co_await XcodeInstallLinks::mint(self, std::move(buildId), std::move(userId), std::move(fromDevice));
    co_return response;
}

}  // namespace tamzil::host
