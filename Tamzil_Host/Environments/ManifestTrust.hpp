// Whether a workspace's environment.json may run commands: a host-made checkout, or a GitHub repo of a login the user holds.
#pragma once

#include "Platform/Http/HttpsClient.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::host {

class ManifestTrust {
public:
    static constexpr std::chrono::seconds memoLifetime{300};
    static constexpr std::chrono::seconds credentialTimeout{8};
    static constexpr const char* accountsPath = "/api/github/app/account";

    struct Settings {
        std::string gitPath = "/usr/bin/git";
        std::string githubHost = "github.com";
        // The logins of the GitHub accounts connected to the maker's service,
        // nullopt when they could not be fetched (the fetcher logs why).
        std::function<boost::asio::awaitable<std::optional<std::set<std::string>>>()> connectedLogins;
    };

    ManifestTrust(Settings settings, RemoteLogger& logger);

    // Never throws: every failure answers false.
    boost::asio::awaitable<bool> isTrusted(std::string root);
    // True only when the remote's host (scheme, user and port removed; a URL's authority
    // ends at "/", "?" or "#") is exactly the GitHub host.
    bool isGitHubRemote(const std::string& url) const;
    // The login the git credential helper holds for the GitHub host (zero or one, lower case).
    boost::asio::awaitable<std::set<std::string>> credentialLogins();

    using ConnectedLogins = std::function<boost::asio::awaitable<std::optional<std::set<std::string>>>()>;
    // The connected accounts from the maker's web API ("/api/github/app/account"
    // with the device token); nullopt without a token (no request is made) and,
    // logged as a warning, on a transport failure, another status or a bad body.
    static ConnectedLogins webApiAccounts(std::shared_ptr<platform::HttpsClient> client, std::string webApiBase,
                                          std::function<boost::asio::awaitable<std::optional<std::string>>()> currentToken,
                                          RemoteLogger& logger);

    // Turns an accounts response body ({"accounts":[{"username":...}]}) into lower-case logins.
    static std::optional<std::set<std::string>> parseAccounts(const std::string& body);

private:
    struct Memo {
        std::mutex mutex;
        std::set<std::string> logins;
        std::optional<std::chrono::steady_clock::time_point> at;
        bool fresh() const;
    };

    boost::asio::awaitable<std::optional<std::string>> git(std::string root, std::vector<std::string> args);

    Settings settings_;
    RemoteLogger& logger_;
    std::shared_ptr<Memo> credentialMemo_ = std::make_shared<Memo>();
    std::shared_ptr<Memo> accountsMemo_ = std::make_shared<Memo>();
};

}  // namespace tamzil::host
