// InstallTokenCheck: the verify failures mapped to their statuses and texts.
#include "Tamzil_Host/AppBuilds/InstallTokenCheck.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
using identity::InstallArtifactToken;

namespace {

std::optional<InstallAnswer> installVerifyOnPool(const InstallArtifactToken* tokens, const std::optional<std::string>& token,
                                                 const std::string& buildId, const std::string& userId,
                                                 const std::string& hostId, const std::filesystem::path& file) {
    if (!tokens) return InstallTokenCheck::error(403, InstallTokenCheck::notAuthorized);
    try {
        tokens->verify(token, buildId, userId, hostId, file);
        return std::nullopt;
    } catch (const InstallArtifactToken::Failure& failure) {
        switch (failure.error()) {
            case InstallArtifactToken::VerifyError::expired:
                return InstallTokenCheck::error(410, "Install URL expired. Tap Install again to mint a fresh URL.");
            case InstallArtifactToken::VerifyError::artifactChanged:
                return InstallTokenCheck::error(403, "Install artifact changed. Tap Install again to mint a fresh URL.");
            case InstallArtifactToken::VerifyError::revoked:
                return InstallTokenCheck::error(403, "Install URL was revoked. Tap Install again to mint a fresh URL.");
            default: return InstallTokenCheck::error(403, InstallTokenCheck::notAuthorized);
        }
    } catch (const std::exception&) {
        return InstallTokenCheck::error(403, InstallTokenCheck::notAuthorized);
    }
}

asio::awaitable<std::optional<InstallAnswer>> installVerifyTask(const InstallArtifactToken* tokens, std::optional<std::string> token,
                                                                std::string buildId, std::string userId, std::string hostId,
                                                                std::filesystem::path file) {
    co_return installVerifyOnPool(tokens, token, buildId, userId, hostId, file);
}

}  // namespace

asio::awaitable<std::optional<InstallAnswer>> InstallTokenCheck::verify(const InstallArtifactToken* tokens,
                                                                       std::optional<std::string> token, std::string buildId,
                                                                       std::string userId, std::string hostId,
                                                                       std::filesystem::path file) {
    std::optional<InstallAnswer> answer = co_await awaitPoolWork(
        ProcessRunner::blockingPool(),
        installVerifyTask(tokens, std::move(token), std::move(buildId), std::move(userId), std::move(hostId), std::move(file)));
    co_return answer;
}

}  // namespace tamzil::host
