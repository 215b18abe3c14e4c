// AndroidInstallHandler: checks in the order a phone learns most from, tokens minted per APK, answers as file slices.
#include "Tamzil_Host/AppBuilds/AndroidInstallHandler.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"

#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildLinkText.hpp"
#include "Tamzil_Host/AppBuilds/InstallTarget.hpp"
#include "Tamzil_Host/AppBuilds/InstallTokenCheck.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
namespace androidwire = v1::android;
using bus::BusErrorCode;

namespace {

constexpr const char* androidApkType = "application/vnd.android.package-archive";


// "ota-<host device id>.<relay domain>"; empty without a relay domain, so that no URL can be formed.
std::string androidRelayHost(const std::string& hostDeviceId, const std::string& relayDomain) {
    if (relayDomain.empty()) return std::string();
    return "ota-" + hostDeviceId + "." + relayDomain;
}

struct AndroidSignedArtifacts {
    std::optional<std::string> failure;
    BusErrorCode code = BusErrorCode::internalError;
    androidwire::PrepareInstallResponse response;
};

// A step of the disk-work runner: every APK hashed and signed, or the first failure.
AndroidSignedArtifacts androidSignAll(identity::InstallArtifactToken* tokens, const androidwire::Build& record,
                                      const std::filesystem::path& folder, const std::string& buildId,
                                      const std::string& hostId, const std::string& userId, const std::string& device,
                                      const std::string& relayHost) {
    AndroidSignedArtifacts out;
    out.response.set_package_name(record.package_name());
    out.response.set_version_code(record.version_code());
    std::int64_t expiresAtMs = 0;
    for (const auto& artifact : record.artifacts()) {
        if (!AndroidBuildStore::isValidApkName(artifact.name())) {
            out.failure = "build contains an invalid artifact name";
            return out;
        }
        const auto apk = folder / "artifacts" / artifact.name();
        if (!BuildFolders::existsQuietly(apk)) {
            out.failure = "APK not found: " + artifact.name();
            out.code = BusErrorCode::notFound;
            return out;
        }
        std::string sha;
        identity::InstallArtifactToken::Minted minted;
        try {
            if (!tokens) throw std::runtime_error("no signing key");
            sha = identity::InstallArtifactToken::fileSHA256Hex(apk, &DiskWorkRunner::renewBound);
            minted = tokens->mint(buildId, hostId, userId, device, apk);
        } catch (const std::exception&) {
            out.failure = "failed to sign install artifact";
            return out;
        }
        if (sha != artifact.sha256()) {
            out.failure = "install artifact changed after build";
            out.code = BusErrorCode::conflict;
            return out;
        }
        if (relayHost.empty()) {
            out.failure = "failed to construct install URL";
            return out;
        }
        auto* entry = out.response.add_artifacts();
        entry->set_name(artifact.name());
        entry->set_url(AndroidInstallHandler::downloadUrl(relayHost, buildId, artifact.name(), minted.token));
        entry->set_size_bytes(artifact.size_bytes());
        entry->set_sha256(artifact.sha256());
        const std::int64_t expiry = minted.expiresAt * 1000;
        expiresAtMs = expiresAtMs == 0 ? expiry : std::min(expiresAtMs, expiry);
    }
    out.response.set_expires_at_ms(expiresAtMs);
    return out;
}

std::optional<androidwire::Build> androidFinishedRecord(AndroidService& service, const std::string& buildId,
                                                        std::filesystem::path& folder) {
    const auto found = service.store().locateBuildDirectory(buildId);
    if (!found) return std::nullopt;
    auto record = AndroidBuildStore::readBuildRecord(*found);
    if (!record || record->status() != androidwire::BUILD_STATUS_SUCCESS) return std::nullopt;
    folder = *found;
    return record;
}

// The finished build's folder when the name is an APK name that its record lists (disk work).
std::optional<std::filesystem::path> androidListsArtifact(AndroidService& service, const std::string& buildId,
                                                          const std::string& name) {
    if (!AndroidBuildStore::isValidApkName(name)) return std::nullopt;
    std::filesystem::path folder;
    const auto record = androidFinishedRecord(service, buildId, folder);
    const bool listed = record && std::any_of(record->artifacts().begin(), record->artifacts().end(),
                                              [&](const auto& artifact) { return artifact.name() == name; });
    if (!listed) return std::nullopt;
    return folder;
}

// The download's two looks at the state folder, each a bounded step of the runner rather than
// the strand's: a disk that does not answer gets the answer of what it hides.
asio::awaitable<std::optional<std::filesystem::path>> androidListedFolder(std::shared_ptr<AndroidService> service,
                                                                          std::string buildId, std::string name) {
    std::optional<std::filesystem::path> folder;
    const auto builds = service->store().buildsRoot().string();
    const DiskStep lookUp{builds, builds, buildRecordsBound, true};
    auto look = [service, buildId = std::move(buildId), name = std::move(name)] {
        return androidListsArtifact(*service, buildId, name);
    };
    try {
        folder = co_await service->dependencies().diskWork->run(lookUp, std::move(look));
    } catch (const std::exception&) {
        folder.reset();
    }
    co_return folder;
}

void androidLogArtifactsReady(RemoteLogger* logger, const std::string& buildId, const androidwire::PrepareInstallResponse& response,
                              const std::string& device) {
    if (!logger) return;
    logger->log("info", "android", "install artifacts ready",
                {{"buildId", buildId},
                 {"artifacts", std::to_string(response.artifacts_size())},
                 {"requesterDeviceId", device},
                 {"expiresAtMs", std::to_string(response.expires_at_ms())}});
}

InstallAnswer androidApkAnswer(const std::filesystem::path& apk, const std::string& name,
                               const std::optional<std::string>& range) {
    const auto size = identity::artifactFileSize(apk);
    if (!size) return InstallTokenCheck::error(404, "APK not found");
    auto plan = identity::byteRangeResponse(range, *size, androidApkType);
    plan.headerLines.push_back("content-disposition: attachment; filename=\"" + name + "\"");
    return InstallFileAnswer{static_cast<unsigned>(plan.status), std::move(plan.headerLines), apk, plan.offset, plan.length};
}

}  // namespace

std::string AndroidInstallHandler::downloadUrl(const std::string& relayHost, const std::string& buildId,
                                               const std::string& name, const std::string& token) {
    return "https://" + relayHost + "/android-install/" + percentEncodedForLink(buildId) + "/" + percentEncodedForLink(name) +
           "?token=" + percentEncodedForLink(token);
}

asio::awaitable<androidwire::PrepareInstallResponse> AndroidInstallHandler::prepareInstall(
    std::shared_ptr<AndroidService> service, std::string buildId, std::string userId, std::optional<std::string> device) {
    if (buildId.empty()) throw BrokerError::application("build_id is required", BusErrorCode::invalidArgument);
    // Over the bus the pairing gate refuses a call without X-From-Device first; this
    // refusal stands for direct callers.
    if (userId.empty() || !device || device->empty())
        throw BrokerError::application("authenticated requesting device is required", BusErrorCode::permission);
    // The build's folder and record are on disk: a bounded step of the runner, not the strand.
    const auto builds = service->store().buildsRoot().string();
    const DiskStep lookUp{builds, builds, buildRecordsBound, true};
    const auto stored = co_await service->dependencies().diskWork->run(
        lookUp, [service, buildId] { return service->storedBuild(buildId); });
    const auto& record = stored.build;
    if (!record || record->status() != androidwire::BUILD_STATUS_SUCCESS || record->artifacts_size() == 0)
        throw BrokerError::application("build not found or not ready", BusErrorCode::notFound);
    const auto& deps = service->dependencies();
    const std::string relayHost = androidRelayHost(deps.hostDeviceId, deps.otaRelayDomain);
    std::string hostId = deps.hostDeviceId;
    std::string requester = *device;
    // Every APK is hashed: a step charged to the build's folder, each megabyte within the bound.
    const DiskStep signing{stored.folder->string(), stored.folder->string(), buildRecordsBound, true};
    auto sign = [tokens = deps.tokens, record = *record, folder = *stored.folder, buildId, hostId = std::move(hostId), userId,
                 requester = std::move(requester), relayHost] {
        return androidSignAll(tokens, record, folder, buildId, hostId, userId, requester, relayHost);
    };
    AndroidSignedArtifacts signedArtifacts = co_await deps.diskWork->run(signing, std::move(sign));
    if (signedArtifacts.failure) throw BrokerError::application(*signedArtifacts.failure, signedArtifacts.code);
    androidLogArtifactsReady(deps.logger, buildId, signedArtifacts.response, *device);
    co_return std::move(signedArtifacts.response);
}

asio::awaitable<std::optional<InstallAnswer>> AndroidInstallHandler::handle(Context context, std::string target,
                                                                           std::string method,
                                                                           std::optional<std::string> range) {
    static constexpr std::string_view prefix = "/android-install/";
    if (target.rfind(prefix, 0) != 0) co_return std::nullopt;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    if (method != "GET" && method != "HEAD") co_return InstallTokenCheck::error(405, "Method not allowed");
    const InstallTarget split = InstallTarget::split(target);
    const auto pieces = InstallTarget::pieces(split.path, prefix);
    if (pieces.size() != 2) co_return InstallTokenCheck::error(404, "Not found");
    const std::string& buildId = pieces[0];
    const auto name = InstallTarget::percentDecoded(pieces[1]);
    if (!name) co_return InstallTokenCheck::error(404, "Not found");
    const std::optional<std::filesystem::path> folder = co_await androidListedFolder(context.service, buildId, *name);
    if (!folder) co_return InstallTokenCheck::error(404, "Build artifact not found or not ready");
    std::string user;
    if (context.signedInUser) user = context.signedInUser();
    if (user.empty()) co_return InstallTokenCheck::error(403, InstallTokenCheck::notAuthorized);
    const auto& deps = context.service->dependencies();
    const std::string hostId = deps.hostDeviceId;
    const std::filesystem::path apk = *folder / "artifacts" / *name;
    std::optional<InstallAnswer> refused;
    try {
        refused = co_await InstallTokenCheck::verify(*deps.diskWork, deps.tokens, split.token, buildId, user, hostId, apk);
    } catch (const std::exception&) {
        // The APK's disk did not answer: as for an APK it does not show.
        refused = InstallTokenCheck::error(404, "APK not found");
    }
    if (refused) co_return refused;
    const DiskStep measure{apk.string(), apk.string(), buildRecordsBound};
    auto answer = [apk, name = *name, range = std::move(range)] { return androidApkAnswer(apk, name, range); };
    InstallAnswer served = InstallTokenCheck::error(404, "APK not found");
    try {
        served = co_await deps.diskWork->run(measure, std::move(answer));
    } catch (const std::exception&) {
        // The disk did not answer: as for an APK it does not show.
    }
    co_return served;
}

}  // namespace tamzil::host
