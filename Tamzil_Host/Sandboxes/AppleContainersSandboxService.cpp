// Sandbox records, the status methods, creation, command runs, deletion and the method entry.
#include "Tamzil_Host/Sandboxes/AppleContainersSandboxService.hpp"
#include "TamzilBus/RunOn.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Sandboxes/SandboxCandidatePaths.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/Utf8Cut.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Sandboxes/SandboxBusAddress.hpp"
#include "Tamzil_Host/Sandboxes/SandboxNaming.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

namespace tamzil::host {

namespace asio = boost::asio;
namespace sandbox = v1::apple_sandbox;
using bus::BusErrorCode;
using namespace std::chrono_literals;

namespace {

std::int64_t sandboxWholeMs(double seconds) { return static_cast<std::int64_t>(seconds * 1000.0); }

// The volume name is a word of `volume create` and a field of the mount option: nothing that reads as an option
// or adds a field.
void sandboxCheckVolume(const std::string& volume) {
    SandboxNaming::refuseOptionLike(volume, "pnpm_store_volume");
    if (volume.find_first_of(",=") != std::string::npos)
        throw BrokerError::application("pnpm_store_volume is invalid", BusErrorCode::invalidArgument);
}

// The reserved sandbox environment, in ascending order of names.
std::map<std::string, std::string> sandboxReservedEnvironment(const sandbox::CreateRequest& request, const AppleSandboxRun& run,
                                                              const std::string& busUrl, const std::string& apiUrl) {
    std::map<std::string, std::string> reserved;
    reserved["NATS_URL"] = busUrl;
    reserved["USER_AGENT"] = "Tamzil/Sandbox";
    reserved["TAMZIL_API_URL"] = apiUrl;
    reserved["TAMZIL_USER_ID"] = SandboxNaming::trimmed(request.user_id());
    reserved["TAMZIL_DEVICE_ID"] = run.sandboxId;
    reserved["TAMZIL_ORIGINATING_DEVICE_ID"] = request.originating_device_id();
    reserved["TAMZIL_REPO_OWNER"] = SandboxNaming::trimmed(request.repo_owner());
    reserved["TAMZIL_REPO_NAME"] = SandboxNaming::trimmed(request.repo_name());
    reserved["TAMZIL_REPO_BRANCH"] = SandboxNaming::trimmed(request.repo_branch());
    reserved["TAMZIL_SANDBOX_PROVIDER"] = "appleContainers";
    reserved["TAMZIL_USER_APP_PORT"] = std::to_string(run.userPort);
    reserved["TAMZIL_USER_APP_URL"] = request.user_app_url();
    reserved["WORKING_DIR"] = AppleContainersSandboxService::workspaceDir;
    reserved["INTERNAL_DIR"] = "/app/.internal";
    reserved["TAMZIL_PROTO_DIR"] = "/app/proto";
    reserved["HOME"] = "/root";
    reserved["NODE_ENV"] = "development";
    return reserved;
}

std::string sandboxVolume(const sandbox::CreateRequest& request) {
    return request.pnpm_store_volume().empty() ? std::string("tamzil-pnpm-store") : request.pnpm_store_volume();
}

// The `container run` line; the environment comes from the file, not from the command line.
std::vector<std::string> sandboxRunArguments(const sandbox::CreateRequest& request, const AppleSandboxRun& run,
                                             const std::filesystem::path& tarballFolder, const std::filesystem::path& envFile) {
    const std::string cpus = std::to_string(request.sandbox_cpus() >= 1 ? request.sandbox_cpus() : 4);
    const std::string memory = request.sandbox_memory().empty() ? std::string("2g") : request.sandbox_memory();
    const std::string volume = sandboxVolume(request);
    return toolArguments("run", "-d", "--name", run.containerName, "--cpus", cpus, "--memory", memory, "--mount",
                         "type=bind,source=" + tarballFolder.string() + ",target=/tmp/agent-sandbox,readonly", "--mount",
                         "type=volume,source=" + volume + ",target=/root/.local/share/pnpm", "--env-file", envFile.string(),
                         run.image, "sleep", "infinity");
}

template <class Message>
std::string sandboxEncoded(const Message& message) {
    return message.SerializeAsString();
}

struct SandboxLaunchPaths {
    std::filesystem::path tarballFolder;
    std::filesystem::path envFile;
};

// The tarball copy and the environment file: the work of one step of the runner (a tarball may be large).
SandboxLaunchPaths sandboxWriteLaunchFiles(const SandboxLaunchFiles& files, const std::string& containerName,
                                           const std::string& tarball, const std::map<std::string, std::string>& env) {
    SandboxLaunchPaths paths;
    paths.tarballFolder = files.copyTarball(containerName, tarball);
    paths.envFile = files.writeEnvironment(containerName, env);
    return paths;
}

// A step of the runner on the containers' private folders.
DiskStep sandboxLaunchStep(const SandboxSettings& settings) {
    const std::string root = SandboxCandidatePaths::stepPath(settings.privateFolders.string());
    return DiskStep{root, root, AppleContainersSandboxService::launchFilesBound};
}

bool sandboxIsWriteMethod(const std::string& method) {
    return method == "image_build" || method == "create" || method == "exec" || method == "delete";
}

bool sandboxIsKnownMethod(const std::string& method) {
    return method == "install_status" || method == "system_status" || method == "image_status" || sandboxIsWriteMethod(method);
}

}  // namespace

std::shared_ptr<AppleContainersSandboxService> AppleContainersSandboxService::make(asio::any_io_executor executor,
                                                                                   SandboxSettings settings,
                                                                                   std::shared_ptr<InstallerPackage> installer) {
    return std::shared_ptr<AppleContainersSandboxService>(
        new AppleContainersSandboxService(std::move(executor), withDiskWork(std::move(settings)), std::move(installer)));
}

AppleContainersSandboxService::AppleContainersSandboxService(asio::any_io_executor executor, SandboxSettings settings,
                                                             std::shared_ptr<InstallerPackage> installer)
    : settings_(std::move(settings)),
      strand_(asio::make_strand(std::move(executor))),
      tool_(settings_),
      installer_(tool_, settings_.releaseAddress, std::move(installer)),
      images_(tool_, settings_),
      worker_(tool_, settings_),
      launchFiles_(settings_.privateFolders) {}

// ---- method entry ----

asio::awaitable<std::string> AppleContainersSandboxService::handle(std::string method, std::string payload, bool isServiceCaller) {
    auto reply = co_await bus::runOn(strand_, handleOnStrand(std::move(method), std::move(payload), isServiceCaller));
    co_return reply;
}

asio::awaitable<std::string> AppleContainersSandboxService::handleOnStrand(std::string method, std::string payload,
                                                                         bool isServiceCaller) {
    const auto self = shared_from_this();
    if (!sandboxIsKnownMethod(method))
        throw BrokerError::application("unknown apple_sandbox method: " + method, BusErrorCode::unsupported);
    if (sandboxIsWriteMethod(method) && !isServiceCaller) throw BrokerError::application(permissionText, BusErrorCode::permission);
    if (method == "install_status") {
        proto::decode<sandbox::InstallStatusRequest>(payload);
        const auto reply = co_await installStatus();
        co_return sandboxEncoded(reply);
    }
    if (method == "system_status") {
        proto::decode<sandbox::SystemStatusRequest>(payload);
        const auto reply = co_await systemStatus();
        co_return sandboxEncoded(reply);
    }
    if (method == "image_status") {
        const auto request = proto::decode<sandbox::ImageStatusRequest>(payload);
        const auto reply = co_await images_.imageStatus(request.image());
        co_return sandboxEncoded(reply);
    }
    if (method == "image_build") {
        auto request = proto::decode<sandbox::ImageBuildRequest>(payload);
        const auto reply = co_await images_.imageBuild(std::move(request));
        co_return sandboxEncoded(reply);
    }
    if (method == "create") {
        auto request = proto::decode<sandbox::CreateRequest>(payload);
        const auto reply = co_await create(std::move(request));
        co_return sandboxEncoded(reply);
    }
    if (method == "exec") {
        auto request = proto::decode<sandbox::ExecRequest>(payload);
        const auto reply = co_await exec(std::move(request));
        co_return sandboxEncoded(reply);
    }
    auto request = proto::decode<sandbox::DeleteRequest>(payload);
    const auto reply = co_await remove(std::move(request));
    co_return sandboxEncoded(reply);
}

// ---- tool status ----

asio::awaitable<sandbox::InstallStatusResponse> AppleContainersSandboxService::installStatus() {
    const auto path = co_await tool_.locate();
    if (!path) {
        const std::string sentence = co_await installer_.startInstallerOnce();
        throw BrokerError::application(sentence, BusErrorCode::unavailable);
    }
    auto args = toolArguments("--version");
    std::string program = *path;
    const auto result = co_await tool_.run(std::move(program), std::move(args), 5s);
    if (ContainerTool::exitCode(result) != 0)
        throw BrokerError::application(ContainerTool::describeFailure("container --version", result), BusErrorCode::internalError);
    const auto out = result.stdoutText();
    const std::string version = out ? *out : result.stderrText().value_or("");
    sandbox::InstallStatusResponse response;
    response.set_installed(true);
    response.set_path(*path);
    response.set_version(SandboxNaming::trimmed(version));
    co_return response;
}

asio::awaitable<sandbox::SystemStatusResponse> AppleContainersSandboxService::systemStatus() {
    const auto path = co_await tool_.locate();
    if (!path) throw BrokerError::application(ContainerTool::notInstalledText, BusErrorCode::unavailable);
    std::string program = *path;
    auto start = toolArguments("system", "start");
    co_await tool_.run(program, std::move(start), 30s);
    auto list = toolArguments("list", "--format", "json");
    const auto result = co_await tool_.run(std::move(program), std::move(list), 8s);
    if (ContainerTool::exitCode(result) != 0)
        throw BrokerError::application(ContainerTool::describeFailure("container list", result), BusErrorCode::unavailable);
    sandbox::SystemStatusResponse response;
    response.set_running(true);
    response.set_status_json(ContainerTool::trimmedStdout(result));
    co_return response;
}

// ---- settings and look-ups ----

std::string AppleContainersSandboxService::sandboxBusURL() const {
    const auto own = settings_.hostVariable ? settings_.hostVariable(SandboxSettings::sandboxBusUrlVariable) : std::nullopt;
    if (own && !own->empty()) return *own;
    const std::string bus = settings_.busUrl ? settings_.busUrl() : std::string();
    if (SandboxBusAddress::namesLoopbackServer(bus))
        return settings_.fallbackBusUrl ? settings_.fallbackBusUrl() : std::string();
    return bus;
}

asio::awaitable<std::filesystem::path> AppleContainersSandboxService::resolveTarballPath(std::string requested) const {
    std::vector<std::string> candidates{
        SandboxNaming::trimmed(requested),
        settings_.hostVariable ? settings_.hostVariable(SandboxSettings::tarballVariable).value_or("") : std::string(),
        (settings_.home / ".tamzil" / SandboxSettings::tarballFileName).string(),
        settings_.bundledTarball.string(),
    };
    const std::shared_ptr<DiskWorkRunner> runner = settings_.diskWork;
    std::string found = co_await SandboxCandidatePaths::first(*runner, std::move(candidates), SandboxCandidatePaths::Wanted::entry);
    if (!found.empty()) co_return found;
    throw BrokerError::application(
        "sandbox-internal.tar.gz not found \u2014 pass tarball_path, set TAMZIL_SANDBOX_TARBALL_PATH, or install "
        "~/.tamzil/sandbox-internal.tar.gz",
        BusErrorCode::notFound);
}

std::optional<AppleSandboxRun> AppleContainersSandboxService::record(const std::string& sandboxId) const {
    std::lock_guard lock(lock_);
    const auto found = sandboxesById_.find(sandboxId);
    if (found == sandboxesById_.end()) return std::nullopt;
    return found->second;
}

asio::awaitable<std::optional<std::string>> AppleContainersSandboxService::containerAddress(std::string containerName) const {
    const auto path = co_await tool_.locate();
    if (!path) co_return std::nullopt;
    auto args = toolArguments("inspect", std::move(containerName));
    std::string program = *path;
    const auto result = co_await tool_.run(std::move(program), std::move(args), 8s);
    const auto out = result.stdoutText();
    if (ContainerTool::exitCode(result) != 0 || !out) co_return std::nullopt;
    const auto parsed = platform::BoundedJson::parse(*out);
    if (!parsed) co_return std::nullopt;
    auto address = SandboxNaming::findFirstString(*parsed, toolArguments("address", "ip_address", "ipAddress", "IPAddress"));
    co_return address;
}

// ---- image readiness ----

asio::awaitable<bool> AppleContainersSandboxService::ensureImage(std::string image, bool buildIfMissing, bool forceRebuild,
                                                                 std::string buildContext) {
    co_await installStatus();
    co_await systemStatus();
    const auto turn = co_await images_.buildTurn(image);
    const bool present = co_await images_.imageExists(image);
    if (present && !forceRebuild) co_return false;
    if (!forceRebuild && !buildIfMissing)
        throw BrokerError::application("sandbox image not found: " + image, BusErrorCode::notFound);
    const std::string directory = SandboxNaming::trimmed(buildContext);
    if (directory.empty())
        throw BrokerError::application(
            "image_build_context is required when build_if_missing is set (set TAMZIL_APPLE_SANDBOX_IMAGE_DIR or install "
            "~/.tamzil/apple-container-sandbox-image)",
            BusErrorCode::invalidArgument);
    const auto outcome = co_await images_.buildHoldingTurn(image, directory, SandboxImages::defaultBuildTimeout);
    if (!outcome.ok) throw SandboxImages::buildFailure(image, outcome.output);
    co_return true;
}

// ---- creation ----

sandbox::CreateResponse AppleContainersSandboxService::replyFrom(const AppleSandboxRun& run) {
    sandbox::CreateResponse response;
    response.set_sandbox_id(run.sandboxId);
    response.set_container_name(run.containerName);
    response.set_device_id(run.deviceId);
    response.set_workspace_dir(run.workspaceDir);
    response.set_local_url(run.localURL);
    response.set_preview_url(run.previewURL);
    response.set_sandbox_ready_ms(run.sandboxReadyMs);
    response.set_workspace_ready_ms(run.workspaceReadyMs);
    response.set_image_built(run.imageBuilt);
    return response;
}

asio::awaitable<sandbox::CreateResponse> AppleContainersSandboxService::create(sandbox::CreateRequest request) {
    const auto startedAt = std::chrono::system_clock::now();
    const std::string sandboxId = SandboxNaming::requireField(request.sandbox_id(), "sandbox_id");
    if (const auto existing = record(sandboxId)) co_return replyFrom(*existing);
    // A create of the same id under way ends first; its sandbox then answers this one too.
    const auto turn = co_await creates_.acquire(sandboxId);
    if (const auto existing = record(sandboxId)) co_return replyFrom(*existing);
    auto response = co_await createHoldingTurn(std::move(request), sandboxId, startedAt);
    co_return response;
}

AppleContainersSandboxService::NameClaim AppleContainersSandboxService::claimContainerName(const std::string& containerName,
                                                                                         const std::string& sandboxId) {
    bool taken = false;
    {
        std::lock_guard lock(lock_);
        for (const auto& [id, run] : sandboxesById_)
            if (run.containerName == containerName && id != sandboxId) taken = true;
    }
    const auto claimed = claimedNames_.find(containerName);
    if (claimed != claimedNames_.end() && claimed->second != sandboxId) taken = true;
    if (taken)
        throw BrokerError::application("sandbox container name already in use: " + containerName, BusErrorCode::conflict);
    claimedNames_[containerName] = sandboxId;
    return NameClaim(claimedNames_, containerName);
}

std::map<std::string, std::string> AppleContainersSandboxService::containerEnvironment(const sandbox::CreateRequest& request,
                                                                                       const AppleSandboxRun& run) const {
    const std::string apiUrl = request.tamzil_api_url().empty()
                                   ? (settings_.webApiAddress ? settings_.webApiAddress() : std::string())
                                   : request.tamzil_api_url();
    std::map<std::string, std::string> env(request.env().begin(), request.env().end());
    for (const auto& [name, value] : sandboxReservedEnvironment(request, run, sandboxBusURL(), apiUrl)) {
        const auto caller = env.find(name);
        if (caller != env.end() && caller->second != value && settings_.logger)
            settings_.logger->log("warning", "apple_sandbox", "ignoring caller env override of reserved key " + name);
        env[name] = value;
    }
    SandboxLaunchFiles::environmentText(env);
    return env;
}

asio::awaitable<sandbox::CreateResponse> AppleContainersSandboxService::createHoldingTurn(
    sandbox::CreateRequest request, std::string sandboxId, std::chrono::system_clock::time_point startedAt) {
    AppleSandboxRun run;
    run.sandboxId = sandboxId;
    run.deviceId = sandboxId;
    run.startedAt = startedAt;
    run.workspaceDir = workspaceDir;
    SandboxNaming::requireField(request.user_id(), "user_id");
    SandboxNaming::requireField(request.repo_owner(), "repo_owner");
    SandboxNaming::requireField(request.repo_name(), "repo_name");
    SandboxNaming::refuseOptionLike(SandboxNaming::requireField(request.repo_branch(), "repo_branch"), "repo_branch");
    SandboxNaming::refuseOptionLike(SandboxNaming::requireField(request.git_url(), "git_url"), "git_url");
    const auto token = request.env().find("TAMZIL_DEVICE_TOKEN");
    if (token == request.env().end() || token->second.empty())
        throw BrokerError::application("a tamzil credential is required (env TAMZIL_DEVICE_TOKEN)", BusErrorCode::invalidArgument);
    // Both look-ups stat candidate paths: steps of the runner, not the loop nor a shared pool.
    std::string requestedTarball = request.tarball_path();
    const std::string tarball = (co_await resolveTarballPath(std::move(requestedTarball))).string();
    run.image = SandboxImages::imageNameOrDefault(request.image());
    sandboxCheckVolume(sandboxVolume(request));
    std::string requestedContext = request.image_build_context();
    const std::string context = co_await images_.resolveImageContextDir(std::move(requestedContext));
    run.containerName = SandboxNaming::containerName(sandboxId);
    const auto claim = claimContainerName(run.containerName, sandboxId);
    run.imageBuilt = co_await ensureImage(run.image, request.build_if_missing(), request.force_rebuild(), context);
    run.userPort = request.user_port() >= 1 ? request.user_port() : 3000;
    auto env = containerEnvironment(request, run);
    auto started = co_await startContainer(std::move(request), std::move(run), std::move(env), tarball);
    {
        std::lock_guard lock(lock_);
        sandboxesById_[started.sandboxId] = started;
    }
    co_return replyFrom(started);
}

asio::awaitable<void> AppleContainersSandboxService::removeAfterFailure(std::string containerName) {
    co_await tool_.removeContainer(containerName);
    co_await removeLaunchFiles(std::move(containerName));
}

asio::awaitable<void> AppleContainersSandboxService::removeLaunchFiles(std::string containerName) {
    auto removal = [files = launchFiles_, containerName = std::move(containerName)] { files.remove(containerName); };
    const DiskStep step = sandboxLaunchStep(settings_);
    co_await settings_.diskWork->run(step, std::move(removal));
}

asio::awaitable<AppleSandboxRun> AppleContainersSandboxService::startContainer(sandbox::CreateRequest request, AppleSandboxRun run,
                                                                             std::map<std::string, std::string> env,
                                                                             std::string tarball) {
    co_await tool_.removeContainer(run.containerName);
    const std::string volume = sandboxVolume(request);
    co_await tool_.ensureVolume(volume);
    const std::string gitUrl = SandboxNaming::trimmed(request.git_url());
    const std::string branch = SandboxNaming::trimmed(request.repo_branch());
    const std::string tarballFileName = std::filesystem::path(tarball).filename().string();
    std::exception_ptr failure;
    try {
        co_await runContainer(request, run, env, tarball);
        co_await prepareContainer(run, gitUrl, branch, tarballFileName);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await removeAfterFailure(run.containerName);
        std::rethrow_exception(failure);
    }
    const auto address = co_await containerAddress(run.containerName);
    if (address) run.localURL = "http://" + *address + ":" + std::to_string(run.userPort);
    run.previewURL = run.localURL;
    co_return run;
}

asio::awaitable<void> AppleContainersSandboxService::runContainer(const sandbox::CreateRequest& request, const AppleSandboxRun& run,
                                                                  const std::map<std::string, std::string>& env,
                                                                  const std::string& tarball) {
    const auto path = co_await tool_.locate();
    if (!path) throw BrokerError::application(ContainerTool::notInstalledText, BusErrorCode::notFound);
    auto writing = [files = launchFiles_, containerName = run.containerName, tarball, env] {
        return sandboxWriteLaunchFiles(files, containerName, tarball, env);
    };
    const DiskStep writeStep = sandboxLaunchStep(settings_);
    const auto paths = co_await settings_.diskWork->run(writeStep, std::move(writing));
    auto args = sandboxRunArguments(request, run, paths.tarballFolder, paths.envFile);
    std::string program = *path;
    const auto result = co_await tool_.run(std::move(program), std::move(args), 60s);
    auto removal = [files = launchFiles_, containerName = run.containerName] { files.removeEnvironment(containerName); };
    const DiskStep step = sandboxLaunchStep(settings_);
    co_await settings_.diskWork->run(step, std::move(removal));
    if (ContainerTool::exitCode(result) != 0)
        throw BrokerError::application(ContainerTool::describeFailure("container run", result), BusErrorCode::internalError);
}

asio::awaitable<void> AppleContainersSandboxService::prepareContainer(AppleSandboxRun& run, const std::string& gitUrl,
                                                                      const std::string& branch,
                                                                      const std::string& tarballFileName) {
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(strand_, worker_.startWorker(run.containerName, tarballFileName), asio::deferred),
        asio::co_spawn(strand_, worker_.prepareWorkspace(run.containerName, gitUrl, branch, run.userPort), asio::deferred));
    auto [order, workerFailure, workerSeconds, workspaceFailure, workspaceSeconds] =
        co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    // The step that failed first is the reason; the other one then ends cancelled.
    if (order[0] == 1 && workspaceFailure) std::rethrow_exception(workspaceFailure);
    if (workerFailure) std::rethrow_exception(workerFailure);
    if (workspaceFailure) std::rethrow_exception(workspaceFailure);
    run.sandboxReadyMs = sandboxWholeMs(workerSeconds);
    run.workspaceReadyMs = sandboxWholeMs(workspaceSeconds);
}

// ---- command runs and deletion ----

asio::awaitable<sandbox::ExecResponse> AppleContainersSandboxService::exec(sandbox::ExecRequest request) {
    const std::string sandboxId = SandboxNaming::requireField(request.sandbox_id(), "sandbox_id");
    const auto run = record(sandboxId);
    if (!run) throw BrokerError::application("sandbox not found: " + sandboxId, BusErrorCode::notFound);
    const std::string command = SandboxNaming::requireField(request.command(), "command");
    const std::string cwd = SandboxNaming::trimmed(request.cwd()).empty() ? run->workspaceDir : request.cwd();
    const std::chrono::milliseconds timeout = request.timeout_ms() >= 1 ? std::chrono::milliseconds(request.timeout_ms()) : 30'000ms;
    const auto started = std::chrono::steady_clock::now();
    const auto path = co_await tool_.locate();
    sandbox::ExecResponse response;
    if (!path) {
        response.set_exit_code(-1);
        response.set_stderr(ContainerTool::notInstalledText);
    } else {
        auto args = toolArguments("exec", run->containerName, "bash", "-lc", ContainerTool::execScript(cwd, command));
        std::string program = *path;
        auto result = co_await tool_.run(std::move(program), std::move(args), timeout, execOutputLimit);
        if (result.timedOut) throw BrokerError::application("container exec timed out", BusErrorCode::timeout);
        platform::Utf8Cut::dropCutCharacter(result.stdout, execOutputLimit);
        platform::Utf8Cut::dropCutCharacter(result.stderr, execOutputLimit);
        response.set_exit_code(ContainerTool::exitCode(result));
        response.set_stdout(result.stdoutText().value_or(""));
        response.set_stderr(result.stderrText().value_or(""));
    }
    response.set_duration_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    co_return response;
}

asio::awaitable<sandbox::DeleteResponse> AppleContainersSandboxService::remove(sandbox::DeleteRequest request) {
    const std::string sandboxId = SandboxNaming::requireField(request.sandbox_id(), "sandbox_id");
    // A create of the same id under way ends first: nothing is removed from under it.
    const auto turn = co_await creates_.acquire(sandboxId);
    const auto existing = record(sandboxId);
    const std::string containerName = existing ? existing->containerName : SandboxNaming::containerName(sandboxId);
    // Another sandbox whose id gives the same name keeps its container.
    const auto claim = claimContainerName(containerName, sandboxId);
    {
        std::lock_guard lock(lock_);
        sandboxesById_.erase(sandboxId);
    }
    const bool deleted = co_await tool_.removeContainer(containerName);
    co_await removeLaunchFiles(containerName);
    sandbox::DeleteResponse response;
    response.set_sandbox_id(sandboxId);
    response.set_deleted(deleted);
    co_return response;
}

}  // namespace tamzil::host
