// XcodeInstallLinks: the checks of get_install_url, the mint a step of the disk-work runner, the two link forms.
#include "Tamzil_Host/AppBuilds/XcodeInstallLinks.hpp"

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildLinkText.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
namespace xcodewire = v1::xcode;
using bus::BusErrorCode;

namespace {

// What the disk says of a build before its link is minted.
struct LocatedBuild {
    std::optional<std::filesystem::path> folder;
    std::optional<xcodewire::Build> build;
    bool ipaPresent = false;
};

LocatedBuild locateBuild(const XcodeBuildStore& store, const std::string& buildId) {
    LocatedBuild located;
    located.folder = store.locateBuildDirectory(buildId);
    if (located.folder) located.build = XcodeBuildStore::readBuildRecord(*located.folder);
    if (located.build && located.build->status() == xcodewire::BUILD_STATUS_SUCCESS)
        located.ipaPresent = BuildFolders::existsQuietly(*located.folder / XcodeInstallLinks::ipaName);
    return located;
}

struct OtaMintOutcome {
    std::optional<identity::InstallArtifactToken::Minted> minted;
    std::string sha;
};

// A step of the disk-work runner: the IPA hashed a megabyte at a time, each within the bound, so the
// mint finds its digest kept.
OtaMintOutcome otaMintOnRunner(identity::InstallArtifactToken& tokens, const std::string& buildId,
                               const std::string& hostId, const std::string& userId, const std::string& device,
                               const std::filesystem::path& ipa) {
    OtaMintOutcome outcome;
    try {
        outcome.sha = identity::InstallArtifactToken::fileSHA256Hex(ipa, &DiskWorkRunner::renewBound);
        outcome.minted = tokens.mint(buildId, hostId, userId, device, ipa);
    } catch (const std::exception&) {
        outcome.minted.reset();
    }
    return outcome;
}

void otaLogMinted(RemoteLogger* logger, const std::string& hostId, const std::string& buildId, const std::string& device,
                  std::int64_t expiresAtMs, const std::string& buildKey, const std::string& sha) {
    if (!logger) return;
    logger->log("info", "xcode", "ota url ready",
                {{"slug", XcodeInstallLinks::relaySlug(hostId)},
                 {"buildId", buildId},
                 {"deviceId", hostId},
                 {"requesterDeviceId", device},
                 {"expiresAtMs", std::to_string(expiresAtMs)}});
    logger->log("info", "xcode", "install url minted", {{"buildId", buildId}, {"buildKey", buildKey}, {"ipaSHA256", sha}});
}

}  // namespace

std::string XcodeInstallLinks::manifestLink(const std::string& linkBase, const std::string& hostDeviceId,
                                            const std::string& buildId, const std::string& token) {
    return linkBase + relaySlug(hostDeviceId) + "/" + buildId + "/manifest.plist?token=" + token;
}

std::string XcodeInstallLinks::installLink(const std::string& manifestLink) {
    return "itms-services://?action=download-manifest&url=" + percentEncodedForLink(manifestLink);
}

asio::awaitable<xcodewire::InstallUrlResponse> XcodeInstallLinks::mint(std::shared_ptr<XcodeService> service,
                                                                       std::string buildId, std::string userId,
                                                                       std::optional<std::string> requestingDevice) {
    if (buildId.empty()) throw BrokerError::application("build_id is required", BusErrorCode::invalidArgument);
    if (userId.empty()) throw BrokerError::application("authenticated user is required", BusErrorCode::permission);
    // Over the bus the pairing gate refuses a call without X-From-Device first; this
    // refusal stands for direct callers.
    if (!requestingDevice || requestingDevice->empty())
        throw BrokerError::application("requesting device is required", BusErrorCode::permission);
    // The build's folder and record are on disk: a bounded step of the runner, not the loop.
    const std::shared_ptr<DiskWorkRunner> runner = service->dependencies().diskWork;
    const auto buildsRoot = service->store().buildsRoot().string();
    const DiskStep step{buildsRoot, buildsRoot, buildRecordsBound};
    LocatedBuild located = co_await runner->run(step, [service, buildId] { return locateBuild(service->store(), buildId); });
    const auto& build = located.build;
    if (!build || build->status() != xcodewire::BUILD_STATUS_SUCCESS)
        throw BrokerError::application("build not found or not ready", BusErrorCode::notFound);
    const auto ipa = *located.folder / ipaName;
    if (!located.ipaPresent) throw BrokerError::application("IPA not found", BusErrorCode::notFound);
    const auto& deps = service->dependencies();
    if (!deps.tokens) throw BrokerError::application("failed to sign install URL", BusErrorCode::internalError);
    std::string hostId = deps.hostDeviceId;
    std::string device = *requestingDevice;
    const DiskStep minting{ipa.string(), ipa.string(), buildRecordsBound};
    auto mintOnRunner = [tokens = deps.tokens, buildId, hostId = std::move(hostId), userId, device = std::move(device), ipa] {
        return otaMintOnRunner(*tokens, buildId, hostId, userId, device, ipa);
    };
    OtaMintOutcome outcome = co_await runner->run(minting, std::move(mintOnRunner));
    if (!outcome.minted) throw BrokerError::application("failed to sign install URL", BusErrorCode::internalError);
    if (deps.otaLinkBaseUrl.empty())
        throw BrokerError::application("failed to construct install URL", BusErrorCode::internalError);
    const std::int64_t expiresAtMs = outcome.minted->expiresAt * 1000;
    const std::string manifest = manifestLink(deps.otaLinkBaseUrl, deps.hostDeviceId, buildId, outcome.minted->token);
    otaLogMinted(deps.logger, deps.hostDeviceId, buildId, *requestingDevice, expiresAtMs, build->build_key(), outcome.sha);
    xcodewire::InstallUrlResponse response;
    response.set_install_url(installLink(manifest));
    response.set_expires_at_ms(expiresAtMs);
    co_return response;
}

}  // namespace tamzil::host
