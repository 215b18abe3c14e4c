// The clone-token credential cache: web API look-ups, cache stores, checkout bindings, refreshes.
#include "Tamzil_Host/Git/GitCredentialCache.hpp"

#include "Platform/SystemFacts/BootClock.hpp"
#include "Tamzil_Host/Git/GitServiceSupport.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/WebApi.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <sys/stat.h>

namespace tamzil::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using host::BrokerError;

namespace {

std::vector<std::pair<std::string, std::string>> cloneTokenHeaders(const std::string& deviceToken,
                                                                  const std::string& installationId) {
    return {{"Authorization", "Bearer " + deviceToken},
            {"Content-Type", "application/json"},
            {"x-github-installation-id", installationId}};
}

// The cache's own git runs need no repository: started from the root, none is found, so no
// repository's configuration takes part in them.
const fs::path outsideAnyRepository = "/";

std::string cloneTokenBody(const std::string& installationId) {
    return nlohmann::json{{"installationId", installationId}}.dump();
}

}  // namespace

std::shared_ptr<GitCredentialCache> GitCredentialCache::create(Dependencies dependencies) {
    return std::shared_ptr<GitCredentialCache>(new GitCredentialCache(host::withDiskWork(std::move(dependencies))));
}

GitCredentialCache::GitCredentialCache(Dependencies dependencies)
    : deps_(std::move(dependencies)), web_(deps_.executor, deps_.webApiTrust) {}

void GitCredentialCache::log(std::string_view level, std::string_view message, const nlohmann::ordered_json& metadata) const {
    if (deps_.logger) deps_.logger->log(level, "git", message, metadata);
}

std::chrono::system_clock::time_point GitCredentialCache::now() const {
    return deps_.clock ? deps_.clock() : std::chrono::system_clock::now();
}

bool GitCredentialCache::isValidInstallationId(std::string_view installationId) {
    if (installationId.empty()) return false;
    for (char c : installationId)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<fs::path> GitCredentialCache::socketPath(std::string_view installationId) const {
    if (!isValidInstallationId(installationId)) return std::nullopt;
    return deps_.socketDirectory / (std::string(installationId) + ".sock");
}

std::string GitCredentialCache::helperValue(const fs::path& socket) {
    return "cache --socket " + host::shellSingleQuoted(socket.string());
}

Arguments GitCredentialCache::helperArguments(const fs::path& socket) {
    return {"-c", "credential.helper=", "-c", "credential.helper=" + helperValue(socket)};
}

bool GitCredentialCache::ensureSocketDirectory(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    ::chmod(folder.c_str(), 0700);
    return !error;
}

std::string GitCredentialCache::credentialText(const std::string& token, const std::string& username) const {
    return "protocol=https\nhost=" + deps_.githubWebHost + "\nusername=" + username + "\npassword=" + token + "\n\n";
}

asio::awaitable<GitCredentialCache::CloneToken> GitCredentialCache::fetchCloneToken(std::string installationId) {
    if (!isValidInstallationId(installationId))
        throw BrokerError::application("installation_id must be digits only", bus::BusErrorCode::invalidArgument);
    std::optional<std::string> deviceToken;
    if (deps_.deviceToken) deviceToken = co_await deps_.deviceToken();
    if (!deviceToken) throw BrokerError::application("host is not signed in", bus::BusErrorCode::permission);

    platform::HttpsRequest request;
    request.method = "POST";
    request.url = identity::WebApi::url(deps_.webApiBaseAddress, cloneTokenPath);
    request.timeout = requestTimeout;
    request.headers = cloneTokenHeaders(*deviceToken, installationId);
    request.body = cloneTokenBody(installationId);
    const auto response = co_await web_.send(std::move(request));
    if (response.status != 200) {
        throw BrokerError::application("clone-token request failed (" + std::to_string(response.status) + ")",
                                       response.status == 403 ? bus::BusErrorCode::permission
                                                              : bus::BusErrorCode::unavailable);
    }
    // The decoder's own words may quote the body, and the body holds the token.
    CloneToken token;
    try {
        const auto body = nlohmann::json::parse(response.body);
        token.token = body.at("token").get<std::string>();
        const auto username = body.find("username");
        token.username = (username != body.end() && username->is_string()) ? username->get<std::string>() : defaultUsername;
    } catch (const nlohmann::json::exception&) {
        throw BrokerError::application("clone-token answer could not be decoded", bus::BusErrorCode::unavailable);
    }
    co_return token;
}

asio::awaitable<bool> GitCredentialCache::storeAt(fs::path socket, std::string token, std::string username) {
    const fs::path folder = deps_.socketDirectory;
    const DiskStepBound unbounded;
    auto making = [folder] { return ensureSocketDirectory(folder); };
    co_await onDisk(*deps_.diskWork, unbounded, folder, std::move(making));
    const Arguments args = argv("credential-cache", "--socket", socket.string(), "--timeout", "3300", "store");
    std::string input = credentialText(token, username);
    const auto result = co_await executeGitAsync(args, outsideAnyRepository, std::nullopt, storeTimeout, std::move(input));
    co_return result.exitCode == 0 && !result.timedOut;
}

asio::awaitable<void> GitCredentialCache::shutDown(fs::path socket) {
    const Arguments args = argv("credential-cache", "--socket", socket.string(), "exit");
    co_await executeGitAsync(args, outsideAnyRepository, std::nullopt, storeTimeout);
}

asio::awaitable<bool> GitCredentialCache::store(std::string installationId, std::string token, std::string username) {
    bool stored = false;
    std::string failure;
    try {
        if (const auto socket = socketPath(installationId)) stored = co_await storeAt(*socket, token, username);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (stored) {
        {
            std::lock_guard lock(ledgerMutex_);
            lastRefresh_[installationId] = now();
        }
        log("info", "credential cache seeded", meta("installationId", installationId));
    } else {
        if (failure.empty()) log("warning", "credential cache store failed", meta("installationId", installationId));
        else log("warning", "credential cache store failed", meta("installationId", installationId, "error", failure));
    }
    co_return stored;
}

asio::awaitable<void> GitCredentialCache::configureRepoCredentials(fs::path checkout, std::string installationId,
                                                                   std::string token, std::string username) {
    const auto socket = socketPath(installationId);
    if (!socket) co_return;
    const std::vector<Arguments> commands{
        argv("config", "--local", "tamzil.installationId", installationId),
        argv("config", "--local", "--unset-all", "credential.helper"),
        argv("config", "--local", "--add", "credential.helper", ""),
        argv("config", "--local", "--add", "credential.helper", helperValue(*socket))};
    for (const auto& command : commands) co_await executeGitAsync(command, checkout, std::nullopt, localTimeout);
    if (!token.empty()) co_await store(installationId, token, username);
}

asio::awaitable<void> GitCredentialCache::refreshInstallation(std::string installationId) {
    std::optional<CloneToken> token;
    std::string failure;
    try {
        token = co_await fetchCloneToken(installationId);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!token) {
        log("warning", "credential refresh failed", meta("installationId", installationId, "error", failure));
        co_return;
    }
    co_await store(installationId, token->token, token->username);
}

std::optional<std::chrono::system_clock::time_point> GitCredentialCache::lastRefresh(const std::string& installationId) const {
    std::lock_guard lock(ledgerMutex_);
    const auto found = lastRefresh_.find(installationId);
    if (found == lastRefresh_.end()) return std::nullopt;
    return found->second;
}

asio::awaitable<void> GitCredentialCache::refreshIfStale(fs::path checkout) {
    const auto result = co_await executeGitAsync(argv("config", "--get", "tamzil.installationId"), checkout, std::nullopt,
                                                 localTimeout);
    std::string installationId;
    if (result.exitCode == 0 && !result.timedOut) installationId = trimmed(result.stdout);
    if (installationId.empty()) co_return;
    // A record from the future (the clock was set back) counts as fresh.
    if (const auto last = lastRefresh(installationId); last && now() - *last < staleAfter) co_return;
    co_await refreshInstallation(installationId);
}

asio::awaitable<bool> GitCredentialCache::hasInstallationId(fs::path folder) {
    const auto result = co_await executeGitAsync(argv("config", "--get", "tamzil.installationId"), folder, std::nullopt,
                                                 localTimeout);
    co_return result.exitCode == 0 && !result.timedOut && !trimmed(result.stdout).empty();
}

std::vector<fs::path> GitCredentialCache::installationConfigFiles(const fs::path& root, bool mirrors) {
    std::vector<fs::path> candidates;
    for (const auto& owner : visibleFolders(root))
        for (const auto& repo : visibleFolders(owner)) {
            if (mirrors) {
                candidates.push_back(repo / "config");
                continue;
            }
            for (const auto& checkout : visibleFolders(repo)) candidates.push_back(checkout / ".git" / "config");
        }
    std::vector<fs::path> present;
    for (auto& candidate : candidates) {
        std::error_code error;
        if (fs::exists(candidate, error)) present.push_back(std::move(candidate));
    }
    return present;
}

asio::awaitable<std::vector<std::string>> GitCredentialCache::discoverInstallationIds() const {
    // Each root's walk a step of the runner; each git run awaited, holding no thread. A root whose
    // disk does not answer is left out of this pass.
    std::vector<fs::path> files;
    const DiskStepBound unbounded;
    const std::vector<std::pair<fs::path, bool>> roots{{deps_.reposDirectory, false}, {deps_.bareDirectory, true}};
    for (const auto& [root, mirrors] : roots) {
        auto walk = [root = root, mirrors = mirrors] { return installationConfigFiles(root, mirrors); };
        std::string failure;
        try {
            auto found = co_await onDisk(*deps_.diskWork, unbounded, root, std::move(walk), true);
            files.insert(files.end(), found.begin(), found.end());
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) log("warning", "credential discovery skipped a folder", meta("folder", root.string(), "error", failure));
    }
    std::set<std::string> ids;
    for (const auto& file : files) {
        Arguments asked = argv("config", "--file", file.string(), "--get", "tamzil.installationId");
        const auto result = co_await executeGitAsync(std::move(asked), outsideAnyRepository, std::nullopt, localTimeout);
        const std::string id = trimmed(result.stdout);
        if (!id.empty()) ids.insert(id);
    }
    co_return std::vector<std::string>(ids.begin(), ids.end());
}

// A monotonic timer stands still while the machine sleeps; the wait wakes now and then to
// read the uptime instead.
asio::awaitable<void> GitCredentialCache::sleepFor(std::chrono::milliseconds duration) const {
    const auto uptime = [this] { return deps_.uptime ? deps_.uptime() : platform::BootClock::now().time_since_epoch(); };
    const auto due = uptime() + duration;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto now = uptime(); now < due; now = uptime()) {
        timer.expires_after(std::min<std::chrono::nanoseconds>(due - now, deps_.uptimePollInterval));
        boost::system::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // An interrupted sleep is no failure; the caller checks for cancellation.
        if (error) co_return;
    }
}

asio::awaitable<void> GitCredentialCache::refreshLoop() {
    auto self = shared_from_this();
    co_await sleepFor(deps_.firstPassDelay);
    std::vector<std::string> ids = co_await discoverInstallationIds();
    const auto state = co_await asio::this_coro::cancellation_state;
    while (true) {
        for (const auto& id : ids) co_await refreshInstallation(id);
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        co_await sleepFor(deps_.passInterval);
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        {
            std::lock_guard lock(ledgerMutex_);
            ids.clear();
            for (const auto& [id, when] : lastRefresh_) ids.push_back(id);
        }
    }
}

}  // namespace tamzil::git
