// AndroidService: the method table, start_build's checks, listing, cancel and delete of stored builds.
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Tamzil_Host/AppBuilds/AndroidBuildRunner.hpp"
#include "Tamzil_Host/AppBuilds/AndroidDiscovery.hpp"
#include "Tamzil_Host/AppBuilds/AndroidInstallHandler.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/AppBuilds/StagedBuildRecord.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace tamzil::host {

namespace asio = boost::asio;
namespace androidwire = v1::android;
using bus::BusErrorCode;

namespace {

[[noreturn]] void androidRefuse(std::string message, BusErrorCode code) {
    throw BrokerError::application(std::move(message), code);
}

bool androidWordCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

std::shared_ptr<AndroidService> AndroidService::make(Dependencies dependencies) {
    return ready(std::shared_ptr<AndroidService>(new AndroidService(std::move(dependencies))));
}

std::shared_ptr<AndroidService> AndroidService::ready(std::shared_ptr<AndroidService> service) {
    service->buildTable();
    return service;
}

AndroidService::AndroidService(Dependencies dependencies)
    : deps_(withDiskWork(std::move(dependencies))),
      strand_(asio::make_strand(deps_.executor)),
      store_(deps_.supportDirectory),
      events_({deps_.executor, deps_.publishing, {}}) {}

void AndroidService::buildTable() {
    AndroidService* self = this;
    table_.emplace("list_projects", BusMethodAdapter<androidwire::ListRequest, androidwire::ListResponse>::plain(
                                        [self](androidwire::ListRequest r) { return self->listProjects(std::move(r)); }));
    table_.emplace("list_builds", BusMethodAdapter<androidwire::BuildsRequest, androidwire::BuildsResponse>::plain(
                                      [self](androidwire::BuildsRequest r) { return self->listBuilds(std::move(r)); }));
    table_.emplace("start_build",
                   BusMethodAdapter<androidwire::BuildRequest, androidwire::BuildResponse>::userCallerDeviceAndStream(
                       [self](androidwire::BuildRequest r, std::string user, std::optional<std::string> device,
                              std::optional<std::string> stream) {
                           return self->startBuild(std::move(r), std::move(user), std::move(device), std::move(stream));
                       }));
    table_.emplace("cancel_build",
                   BusMethodAdapter<androidwire::CancelBuildRequest, androidwire::CancelBuildResponse>::userAndCallerDevice(
                       [self](androidwire::CancelBuildRequest r, std::string user, std::optional<std::string> device) {
                           return self->cancelBuild(std::move(r), std::move(user), std::move(device));
                       }));
    table_.emplace("prepare_install",
                   BusMethodAdapter<androidwire::PrepareInstallRequest, androidwire::PrepareInstallResponse>::userAndCallerDevice(
                       [self](androidwire::PrepareInstallRequest r, std::string user, std::optional<std::string> device) {
                           return self->prepareInstall(std::move(r), std::move(user), std::move(device));
                       }));
    table_.emplace("delete_build",
                   BusMethodAdapter<androidwire::DeleteBuildRequest, androidwire::DeleteBuildResponse>::userAndCallerDevice(
                       [self](androidwire::DeleteBuildRequest r, std::string user, std::optional<std::string> device) {
                           return self->deleteBuild(std::move(r), std::move(user), std::move(device));
                       }));
}

std::string AndroidService::gradleTask(const std::string& modulePath, const std::string& variant) {
    std::string capitalized = variant;
    if (!capitalized.empty()) capitalized[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalized[0])));
    return modulePath + ":assemble" + capitalized;
}

bool AndroidService::isValidModulePath(const std::string& modulePath) {
    // ^:[A-Za-z0-9_.-]+(?::[A-Za-z0-9_.-]+)*$ : segments after each ":", none empty.
    if (modulePath.empty() || modulePath.front() != ':') return false;
    std::size_t segment = 0;
    for (std::size_t i = 1; i < modulePath.size(); ++i) {
        if (modulePath[i] == ':') {
            if (segment == 0) return false;
            segment = 0;
        } else if (androidWordCharacter(modulePath[i])) {
            ++segment;
        } else {
            return false;
        }
    }
    // A "." or ".." segment would name a folder outside the project.
    return segment > 0 && AndroidDiscovery::moduleDirectory(std::filesystem::path("/"), modulePath).has_value();
}

bool AndroidService::isValidVariant(const std::string& variant) {
    // ^[A-Za-z][A-Za-z0-9]*$
    if (variant.empty() || !std::isalpha(static_cast<unsigned char>(variant.front())) ||
        static_cast<unsigned char>(variant.front()) > 127)
        return false;
    return std::all_of(variant.begin(), variant.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

androidwire::AndroidError AndroidService::classifyFailure(const std::string& tail) {
    std::string lower = tail;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto has = [&](const char* fragment) { return lower.find(fragment) != std::string::npos; };
    for (const char* fragment :
         {"java_home", "java command", "no java runtime", "sdk location not found", "android_home", "android sdk"})
        if (has(fragment)) return androidwire::ANDROID_ERROR_TOOLCHAIN_MISSING;
    for (const char* fragment : {"keystore", "signingconfig", "failed to read key"})
        if (has(fragment)) return androidwire::ANDROID_ERROR_SIGNING_FAILED;
    return androidwire::ANDROID_ERROR_GRADLE_FAILED;
}

asio::awaitable<androidwire::ListResponse> AndroidService::listProjects(androidwire::ListRequest request) {
    const auto root = co_await resolveWorkspaceCwd(*deps_.diskWork, request.workspace().cwd());
    androidwire::ListResponse response = co_await AndroidDiscovery::listProjects(deps_.diskWork, root);
    co_return response;
}

asio::awaitable<androidwire::BuildsResponse> AndroidService::listBuilds(androidwire::BuildsRequest request) {
    const std::shared_ptr<DiskWorkRunner> runner = deps_.diskWork;
    const auto checked = co_await resolveWorkspaceCwd(*runner, request.workspace().cwd());
    const DiskStep rootStep{checked.string(), checked.string(), workspaceCheckBound};
    const auto root = co_await runner->run(rootStep, [checked] { return AndroidDiscovery::resolvedRoot(checked); });
    // Named, not made: the loop does not touch the state folder, and a missing one lists nothing.
    const auto folder = store_.buildsRoot() / AndroidBuildStore::workspaceKey(root);
    const DiskStep step{folder.string(), folder.string(), buildRecordsBound};
    auto builds = co_await runner->run(step, [folder] { return listedBuildsIn<androidwire::Build>(folder, [](const androidwire::Build&) { return true; }); });
    androidwire::BuildsResponse response;
    for (auto& build : builds) *response.add_builds() = std::move(build);
    co_return response;
}

asio::awaitable<androidwire::BuildResponse> AndroidService::startBuild(androidwire::BuildRequest request,
                                                                       std::string userId,
                                                                       std::optional<std::string> fromDevice,
                                                                       std::optional<std::string> streamSubject) {
    androidwire::BuildResponse response =
        co_await bus::runOn(strand_,
                            startOnStrand(shared_from_this(), std::move(request), std::move(userId),
                                          std::move(fromDevice), std::move(streamSubject)));
    co_return response;
}

asio::awaitable<androidwire::BuildResponse> AndroidService::startOnStrand(std::shared_ptr<AndroidService> self,
                                                                          androidwire::BuildRequest request,
                                                                          std::string userId,
                                                                          std::optional<std::string> fromDevice,
                                                                          std::optional<std::string> streamSubject) {
    const std::shared_ptr<DiskWorkRunner> runner = self->deps_.diskWork;
    const auto checked = co_await resolveWorkspaceCwd(*runner, request.workspace().cwd());
    // The project's links and files, looked at on the runner within the workspace check's bound: several
    // files below the workspace, so the step shares its path with the workspace's other steps.
    const DiskStep look{checked.string(), checked.string(), workspaceCheckBound, true};
    const auto [root, project] = co_await runner->run(look, [checked, projectPath = request.project_path()] {
        return lookAtProject(checked, projectPath);
    });
    const std::string modulePath = BuildFolders::valueOr(request.module_path(), ":app");
    if (!isValidModulePath(modulePath)) androidRefuse("module_path is invalid", BusErrorCode::invalidArgument);
    const std::string variant = BuildFolders::valueOr(request.variant(), "debug");
    if (!isValidVariant(variant)) androidRefuse("variant is invalid", BusErrorCode::invalidArgument);
    if (streamSubject && !streamSubject->empty() && !bus::BusSubjects::isDeviceEventSubject(*streamSubject, userId))
        androidRefuse("stream subject escapes the caller's device.event namespace", BusErrorCode::invalidArgument);
    auto& registry = self->store_.registry();
    if (!request.request_id().empty())
        if (const auto existing = registry.existingBuildId(request.request_id())) {
            auto record = co_await recordOf(self, *existing);
            if (record) {
                androidwire::BuildResponse response;
                *response.mutable_build() = std::move(*record);
                co_return response;
            }
        }
    AndroidBuildRun run;
    run.buildId = BuildFolders::newBuildId();
    run.requestId = request.request_id();
    run.workspaceKey = AndroidBuildStore::workspaceKey(root);
    run.userId = userId;
    // Made by the staged record's write on the runner, not here on the strand.
    run.stagingDir = self->store_.buildsRoot() / run.workspaceKey / BuildFolders::staging / run.buildId;
    run.projectRoot = project;
    run.wrapper = project / "gradlew";
    run.modulePath = modulePath;
    run.variant = variant;
    run.fromDevice = std::move(fromDevice);
    run.streamSubject = std::move(streamSubject);
    run.build.set_build_id(run.buildId);
    run.build.set_project_path(AndroidDiscovery::relativeProjectPath(project, root));
    run.build.set_module_path(modulePath);
    run.build.set_variant(variant);
    run.build.set_status(androidwire::BUILD_STATUS_BUILDING);
    run.build.set_created_at_ms(BuildFolders::nowMs());
    run.build.set_revision(1);
    // Registered before its first await, so a start of the same request id meanwhile finds it.
    registry.registerRun(run);
    co_await writeStagedRecord(*runner, registry, run.stagingDir, run.build, run.buildId);
    co_await self->events_.publishBuildIndexEvent(userId, run.build, androidwire::BuildIndexEvent::CHANGE_CREATED,
                                                  run.fromDevice);
    androidwire::BuildResponse response;
    *response.mutable_build() = run.build;
    asio::co_spawn(self->strand_, AndroidBuildRunner::run(self, std::move(run)), asio::detached);
    co_return response;
}

AndroidService::ProjectLook AndroidService::lookAtProject(const std::filesystem::path& checked,
                                                         const std::string& projectPath) {
    const auto root = AndroidDiscovery::resolvedRoot(checked);
    const auto project = AndroidDiscovery::resolveProjectDirectory(root, projectPath);
    if (!AndroidDiscovery::settingsFile(project)) androidRefuse("Gradle settings file not found", BusErrorCode::notFound);
    if (!BuildFolders::existsQuietly(project / "gradlew")) androidRefuse("Gradle Wrapper not found", BusErrorCode::notFound);
    return {root, project};
}

// The stored record of a build a start's request id already made, looked for and read on the
// runner; while that start has not written it yet, the build as registered.
asio::awaitable<std::optional<androidwire::Build>> AndroidService::recordOf(std::shared_ptr<AndroidService> self,
                                                                           std::string buildId) {
    const auto builds = self->store_.buildsRoot();
    const DiskStep step{builds.string(), builds.string(), buildRecordsBound, true};
    auto record = co_await self->deps_.diskWork->run(step, [self, buildId]() -> std::optional<androidwire::Build> {
        const auto folder = self->store_.locateBuildDirectory(buildId);
        return folder ? AndroidBuildStore::readBuildRecord(*folder) : std::nullopt;
    });
    if (record) co_return record;
    if (const auto active = self->store_.registry().activeRun(buildId)) co_return active->build;
    co_return std::nullopt;
}

AndroidService::StoredBuild AndroidService::storedBuild(const std::string& buildId) const {
    StoredBuild stored;
    stored.folder = store_.locateBuildDirectory(buildId);
    if (stored.folder) stored.build = AndroidBuildStore::readBuildRecord(*stored.folder);
    return stored;
}

asio::awaitable<androidwire::CancelBuildResponse> AndroidService::cancelBuild(androidwire::CancelBuildRequest request,
                                                                              std::string userId,
                                                                              std::optional<std::string> fromDevice) {
    if (request.build_id().empty()) androidRefuse("build_id is required", BusErrorCode::invalidArgument);
    co_await bus::runOn(strand_, cancelOnStrand(shared_from_this(), request.build_id(), std::move(userId), std::move(fromDevice)));
    co_return androidwire::CancelBuildResponse();
}

asio::awaitable<void> AndroidService::cancelOnStrand(std::shared_ptr<AndroidService> self, std::string buildId,
                                                     std::string userId, std::optional<std::string> fromDevice) {
    if (self->store_.registry().cancel(buildId)) co_return;
    // The look-up and the change of the stored build are bounded steps of the runner, not the strand's.
    const std::shared_ptr<DiskWorkRunner> runner = self->deps_.diskWork;
    const auto builds = self->store_.buildsRoot().string();
    const DiskStep lookUp{builds, builds, buildRecordsBound, true};
    auto stored = co_await runner->run(lookUp, [self, buildId] { return self->storedBuild(buildId); });
    auto& record = stored.build;
    if (!record || record->status() != androidwire::BUILD_STATUS_BUILDING)
        androidRefuse("no running build: " + buildId, BusErrorCode::notFound);
    record->set_status(androidwire::BUILD_STATUS_CANCELED);
    record->set_finished_at_ms(BuildFolders::nowMs());
    record->set_revision(record->revision() + 1);
    const auto folder = *stored.folder;
    const DiskStep change{folder.string(), folder.string(), buildRecordsBound, true};
    const auto promoted = co_await runner->run(change, [folder, buildId, written = *record] {
        AndroidBuildStore::writeBuildRecord(written, folder);
        return AndroidBuildStore::promoteStagedDirectory(folder, buildId);
    });
    self->store_.registry().recordPromotion(buildId, promoted);
    asio::co_spawn(self->strand_,
                   publishIndex(self, std::move(userId), std::move(*record), androidwire::BuildIndexEvent::CHANGE_UPDATED,
                                std::move(fromDevice)),
                   asio::detached);
}

asio::awaitable<androidwire::DeleteBuildResponse> AndroidService::deleteBuild(androidwire::DeleteBuildRequest request,
                                                                              std::string userId,
                                                                              std::optional<std::string> fromDevice) {
    if (request.build_id().empty()) androidRefuse("build_id is required", BusErrorCode::invalidArgument);
    co_await bus::runOn(strand_, deleteOnStrand(shared_from_this(), request.build_id(), std::move(userId), std::move(fromDevice)));
    co_return androidwire::DeleteBuildResponse();
}

asio::awaitable<void> AndroidService::deleteOnStrand(std::shared_ptr<AndroidService> self, std::string buildId,
                                                     std::string userId, std::optional<std::string> fromDevice) {
    if (self->store_.registry().activeRun(buildId))
        androidRefuse("build is running — cancel_build first", BusErrorCode::conflict);
    // The look-up and the removal of the stored build are bounded steps of the runner, not the strand's.
    const std::shared_ptr<DiskWorkRunner> runner = self->deps_.diskWork;
    const auto builds = self->store_.buildsRoot().string();
    const DiskStep lookUp{builds, builds, buildRecordsBound, true};
    const auto stored = co_await runner->run(lookUp, [self, buildId] { return self->storedBuild(buildId); });
    if (!stored.folder) androidRefuse("build not found: " + buildId, BusErrorCode::notFound);
    if (self->deps_.tokens) self->deps_.tokens->revoke(buildId);
    auto record = stored.build.value_or(androidwire::Build());
    const auto folder = *stored.folder;
    const DiskStep change{folder.string(), folder.string(), buildRecordsBound, true};
    co_await runner->run(change, [folder] { std::filesystem::remove_all(folder); });
    record.set_build_id(buildId);
    record.set_revision(record.revision() + 1);
    asio::co_spawn(self->strand_,
                   publishIndex(self, std::move(userId), std::move(record), androidwire::BuildIndexEvent::CHANGE_DELETED,
                                std::move(fromDevice)),
                   asio::detached);
    co_return;
}

asio::awaitable<androidwire::PrepareInstallResponse> AndroidService::prepareInstall(
    androidwire::PrepareInstallRequest request, std::string userId, std::optional<std::string> fromDevice) {
    androidwire::PrepareInstallResponse response = co_await bus::runOn(
        strand_, AndroidInstallHandler::prepareInstall(shared_from_this(), request.build_id(), std::move(userId), std::move(fromDevice)));
    co_return response;
}

asio::awaitable<void> AndroidService::publishIndex(std::shared_ptr<AndroidService> self, std::string userId,
                                                   androidwire::Build build, androidwire::BuildIndexEvent::Change change,
                                                   std::optional<std::string> device) {
    co_await self->events_.publishBuildIndexEvent(std::move(userId), std::move(build), change, std::move(device));
}

}  // namespace tamzil::host
