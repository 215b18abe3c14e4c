// The token check both install handlers make before they answer a file, with its answers.
#pragma once

#include "Tamzil_Host/Preview/InstallDownloadHandlers.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tamzil::identity {
class InstallArtifactToken;
}

namespace tamzil::host {

class InstallTokenCheck {
public:
    static constexpr const char* notAuthorized = "Install URL is not authorized.";

    // Verifies on the blocking pool; nullopt when the download may go on,
    // else the error answer (410 expired, 403 otherwise).
    static boost::asio::awaitable<std::optional<InstallAnswer>> verify(
        const identity::InstallArtifactToken* tokens, std::optional<std::string> token,
        std::string buildId, std::string userId, std::string hostId, std::filesystem::path file);

    static InstallAnswer error(unsigned status, std::string message) { return InstallErrorAnswer{status, std::move(message)}; }
};

}  // namespace tamzil::host
