// InstallTokenCheck: the verify failures mapped to their statuses and texts.
#include "Tamzil_Host/AppBuilds/InstallTokenCheck.hpp"

#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

namespace tamzil::host {

namespace asio = boost::asio;
using identity::InstallArtifactToken;

namespace {

std::optional<InstallAnswer> installVerifyOnRunner(const InstallArtifactToken* tokens, const std::optional<std::string>& token,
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

}  // namespace

asio::awaitable<std::optional<InstallAnswer>> InstallTokenCheck::verify(DiskWorkRunner& diskWork,
                                                                       const InstallArtifactToken* tokens,
                                                                       std::optional<std::string> token, std::string buildId,
                                                                       std::string userId, std::string hostId,
                                                                       std::filesystem::path file) {
    const DiskStep step{file.string(), file.string(), buildRecordsBound};
    auto check = [tokens, token = std::move(token), buildId = std::move(buildId), userId = std::move(userId),
                  hostId = std::move(hostId), file] {
        // The digest the check compares is read here a megabyte at a time, each within the bound;
        // the check itself then finds it kept. What fails here fails the check below as well.
        try {
            InstallArtifactToken::fileSHA256Hex(file, &DiskWorkRunner::renewBound);
        } catch (const std::exception&) {
        }
        return installVerifyOnRunner(tokens, token, buildId, userId, hostId, file);
    };
    std::optional<InstallAnswer> answer = co_await diskWork.run(step, std::move(check));
    co_return answer;
}

}  // namespace tamzil::host
