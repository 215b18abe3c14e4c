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

class DiskWorkRunner;

class InstallTokenCheck {
public:
    static constexpr const char* notAuthorized = "Install URL is not authorized.";

    // Verifies as a step of the disk-work runner charged to the file, whose digest it reads (each
    // megabyte within the records' bound); nullopt when the download may go on, else the error
    // answer (410 expired, 403 otherwise). A file whose disk does not answer throws the runner's error.
    static boost::asio::awaitable<std::optional<InstallAnswer>> verify(
        DiskWorkRunner& diskWork, const identity::InstallArtifactToken* tokens, std::optional<std::string> token,
        std::string buildId, std::string userId, std::string hostId, std::filesystem::path file);

    static InstallAnswer error(unsigned status, std::string message) { return InstallErrorAnswer{status, std::move(message)}; }
};

}  // namespace tamzil::host
