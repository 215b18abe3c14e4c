// The apple_sandbox family: sandbox containers run through the container tool, their records and the method entry.
#pragma once

#include "Tamzil_Host/Sandboxes/ContainerInstaller.hpp"
#include "Tamzil_Host/Sandboxes/ContainerTool.hpp"
#include "Tamzil_Host/Sandboxes/SandboxImages.hpp"
#include "Tamzil_Host/Sandboxes/SandboxKeyedTurns.hpp"
#include "Tamzil_Host/Sandboxes/SandboxLaunchFiles.hpp"
#include "Tamzil_Host/Sandboxes/SandboxSettings.hpp"
#include "Tamzil_Host/Sandboxes/SandboxWorkerStart.hpp"
#include "tamzil/v1/apple_sandbox/apple_sandbox.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::host {

// One created sandbox, kept in memory only (a new host process starts with none).
struct AppleSandboxRun {
    std::string sandboxId;
    std::string containerName;
    std::string deviceId;
    std::string image;
    std::string workspaceDir;
    std::int32_t userPort = 0;
    std::string localURL;
    std::string previewURL;
    std::int64_t sandboxReadyMs = 0;
    std::int64_t workspaceReadyMs = 0;
    std::chrono::system_clock::time_point startedAt;
    bool imageBuilt = false;
};

// Every operation runs on the service's strand and gives it up while a tool command runs, so
// several requests of the family are under way at once.
class AppleContainersSandboxService : public std::enable_shared_from_this<AppleContainersSandboxService> {
public:
    static constexpr const char* permissionText = "apple_sandbox write RPCs require an authenticated SERVICE caller";
    static constexpr const char* workspaceDir = "/workspace";
    // What `exec` keeps of each output: both fit in one bus reply.
    static constexpr std::size_t execOutputLimit = 2 * 1024 * 1024;

    static std::shared_ptr<AppleContainersSandboxService> make(boost::asio::any_io_executor executor, SandboxSettings settings,
                                                               std::shared_ptr<InstallerPackage> installer);

    // Selects the method by name, refuses the write methods to callers off the service lane before
    // decoding, and answers the encoded reply.
    boost::asio::awaitable<std::string> handle(std::string method, std::string payload, bool isServiceCaller);

    boost::asio::awaitable<v1::apple_sandbox::InstallStatusResponse> installStatus();
    boost::asio::awaitable<v1::apple_sandbox::SystemStatusResponse> systemStatus();
    boost::asio::awaitable<v1::apple_sandbox::CreateResponse> create(v1::apple_sandbox::CreateRequest request);
    boost::asio::awaitable<v1::apple_sandbox::ExecResponse> exec(v1::apple_sandbox::ExecRequest request);
    boost::asio::awaitable<v1::apple_sandbox::DeleteResponse> remove(v1::apple_sandbox::DeleteRequest request);

    // True when the image was built, false when it was there already.
    boost::asio::awaitable<bool> ensureImage(std::string image, bool buildIfMissing, bool forceRebuild, std::string buildContext);
    boost::asio::awaitable<std::optional<std::string>> containerAddress(std::string containerName) const;
    // TAMZIL_SANDBOX_NATS_URL when set, else the host's bus address, or the fallback when it names a loopback server.
    std::string sandboxBusURL() const;
    // The first existing tarball among the request's, TAMZIL_SANDBOX_TARBALL_PATH, ~/.tamzil's and
    // the bundled one, each looked at in a step of the runner (one whose disk does not answer fails
    // the call with its path); throws NOT_FOUND when none exists.
    boost::asio::awaitable<std::filesystem::path> resolveTarballPath(std::string requested) const;
    // How long the launch files' writes (the tarball's copy among them) may take.
    static constexpr std::chrono::milliseconds launchFilesBound{60'000};
    // Removes a container's launch files in a step of the runner.
    boost::asio::awaitable<void> removeLaunchFiles(std::string containerName);

    std::optional<AppleSandboxRun> record(const std::string& sandboxId) const;
    const ContainerTool& tool() const { return tool_; }
    SandboxImages& images() { return images_; }

private:
    AppleContainersSandboxService(boost::asio::any_io_executor executor, SandboxSettings settings,
                                  std::shared_ptr<InstallerPackage> installer);

    boost::asio::awaitable<std::string> handleOnStrand(std::string method, std::string payload, bool isServiceCaller);
    boost::asio::awaitable<v1::apple_sandbox::CreateResponse> createHoldingTurn(v1::apple_sandbox::CreateRequest request,
                                                                                std::string sandboxId,
                                                                                std::chrono::system_clock::time_point startedAt);
    boost::asio::awaitable<AppleSandboxRun> startContainer(v1::apple_sandbox::CreateRequest request, AppleSandboxRun run,
                                                           std::map<std::string, std::string> env, std::string tarball);
    boost::asio::awaitable<void> runContainer(const v1::apple_sandbox::CreateRequest& request, const AppleSandboxRun& run,
                                              const std::map<std::string, std::string>& env, const std::string& tarball);
    boost::asio::awaitable<void> prepareContainer(AppleSandboxRun& run, const std::string& gitUrl, const std::string& branch,
                                                  const std::string& tarballFileName);
    std::map<std::string, std::string> containerEnvironment(const v1::apple_sandbox::CreateRequest& request,
                                                            const AppleSandboxRun& run) const;
    // A container name held by a create or delete under way; released when it ends.
    class NameClaim {
    public:
        NameClaim(std::map<std::string, std::string>& names, std::string name) : names_(names), name_(std::move(name)) {}
        NameClaim(const NameClaim&) = delete;
        NameClaim& operator=(const NameClaim&) = delete;
        ~NameClaim() { names_.erase(name_); }

    private:
        std::map<std::string, std::string>& names_;
        std::string name_;
    };
    // Refuses a name that another sandbox's record or operation under way holds.
    NameClaim claimContainerName(const std::string& containerName, const std::string& sandboxId);
    boost::asio::awaitable<void> removeAfterFailure(std::string containerName);
    static v1::apple_sandbox::CreateResponse replyFrom(const AppleSandboxRun& run);

    SandboxSettings settings_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    ContainerTool tool_;
    ContainerInstaller installer_;
    SandboxImages images_;
    SandboxWorkerStart worker_;
    SandboxLaunchFiles launchFiles_;
    SandboxKeyedTurns creates_;
    // Container names of creates and deletes under way, with the sandbox id each belongs to (strand only).
    std::map<std::string, std::string> claimedNames_;

    mutable std::mutex lock_;
    std::map<std::string, AppleSandboxRun> sandboxesById_;
};

}  // namespace tamzil::host
