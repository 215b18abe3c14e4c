// Clone tokens from the web API kept in git's own credential cache, one daemon per installation.
#pragma once

#include "Platform/Http/HttpsClient.hpp"
#include "Tamzil_Host/Git/GitCommands.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::git {

class GitCredentialCache : public std::enable_shared_from_this<GitCredentialCache> {
public:
    static constexpr std::string_view cloneTokenPath = "/api/github/clone-token";
    static constexpr const char* defaultUsername = "x-access-token";
    static constexpr std::chrono::seconds staleAfter{600};
    static constexpr std::chrono::seconds requestTimeout{15};
    static constexpr std::chrono::seconds storeTimeout{8};

    struct CloneToken {
        std::string token;
        std::string username;
    };

    struct Dependencies {
        boost::asio::any_io_executor executor;
        // ~/tamzil/.credentials, made with mode 0700 on first use.
        std::filesystem::path socketDirectory;
        std::filesystem::path reposDirectory;
        std::filesystem::path bareDirectory;
        // Host (and port) of the clone URLs; the credential's host line.
        std::string githubWebHost = "github.com";
        std::string webApiBaseAddress;
        platform::HttpsClient::Trust webApiTrust;
        // AuthService::currentToken(false): the device token, nullopt when signed out.
        std::function<boost::asio::awaitable<std::optional<std::string>>()> deviceToken;
        std::function<std::chrono::system_clock::time_point()> clock;
        host::RemoteLogger* logger = nullptr;
        std::chrono::milliseconds firstPassDelay{10'000};
        std::chrono::milliseconds passInterval{2'400'000};
        // Time since boot, suspend included (BootClock when empty): the loop's waits are
        // counted on it, so a pass is due 40 minutes of the user's time later, lid closed or not.
        std::function<std::chrono::nanoseconds()> uptime;
        std::chrono::milliseconds uptimePollInterval{60'000};
        // Makes the socket folder and walks the checkouts for their installations, each a
        // bounded step; one of its own when none is given.
        std::shared_ptr<host::DiskWorkRunner> diskWork;
    };

    static std::shared_ptr<GitCredentialCache> create(Dependencies dependencies);

    // Digits only: the id reaches an HTTP header and a socket file name.
    static bool isValidInstallationId(std::string_view installationId);
    std::optional<std::filesystem::path> socketPath(std::string_view installationId) const;
    const std::filesystem::path& socketDirectory() const { return deps_.socketDirectory; }
    // "cache --socket '<path>'", quoted for the shell git runs helpers through.
    static std::string helperValue(const std::filesystem::path& socket);
    // "-c credential.helper= -c credential.helper=<helperValue>": git asks this cache and nothing else.
    static Arguments helperArguments(const std::filesystem::path& socket);

    // Throws BrokerError ("host is not signed in", "clone-token request failed (<status>)"),
    // the transport's error or the decoding error.
    boost::asio::awaitable<CloneToken> fetchCloneToken(std::string installationId);
    // Seeds the installation's cache; logs and records the outcome, never throws.
    boost::asio::awaitable<bool> store(std::string installationId, std::string token, std::string username);
    // Seeds any cache socket with a credential through standard input; true on success. The socket
    // folder is made in a step of the runner: a disk that does not answer throws its error, with the folder's path.
    boost::asio::awaitable<bool> storeAt(std::filesystem::path socket, std::string token, std::string username);
    // Ends the cache daemon listening on a socket; never fails.
    static boost::asio::awaitable<void> shutDown(std::filesystem::path socket);
    // Binds a checkout to an installation's cache and seeds it; never fails.
    boost::asio::awaitable<void> configureRepoCredentials(std::filesystem::path checkout, std::string installationId,
                                                          std::string token, std::string username);
    // Refreshes the checkout's installation when its last store is 600 s old or more; never fails.
    boost::asio::awaitable<void> refreshIfStale(std::filesystem::path checkout);
    boost::asio::awaitable<bool> hasInstallationId(std::filesystem::path folder);
    // The installation ids recorded in the managed checkouts and mirrors.
    boost::asio::awaitable<std::vector<std::string>> discoverInstallationIds() const;
    boost::asio::awaitable<void> refreshInstallation(std::string installationId);
    // Runs until cancelled: a first pass over the checkouts on disk, then the stored installations.
    boost::asio::awaitable<void> refreshLoop();

    std::optional<std::chrono::system_clock::time_point> lastRefresh(const std::string& installationId) const;

private:
    explicit GitCredentialCache(Dependencies dependencies);
    void log(std::string_view level, std::string_view message, const nlohmann::ordered_json& metadata) const;
    std::string credentialText(const std::string& token, const std::string& username) const;
    // Blocking: the configuration files of the managed checkouts (depth 3) or mirrors (depth 2) under a root.
    static std::vector<std::filesystem::path> installationConfigFiles(const std::filesystem::path& root, bool mirrors);
    // Blocking: stats and makes the folder.
    static bool ensureSocketDirectory(const std::filesystem::path& folder);
    std::chrono::system_clock::time_point now() const;
    boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) const;

    Dependencies deps_;
    platform::HttpsClient web_;
    mutable std::mutex ledgerMutex_;
    std::map<std::string, std::chrono::system_clock::time_point> lastRefresh_;
};

}  // namespace tamzil::git
