// Decides manifest trust from the checkout's git settings, the credential helper and the connected accounts.
#include "Tamzil_Host/Environments/ManifestTrust.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Git/RemoteUrl.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/algorithm/string/case_conv.hpp>

#include <nlohmann/json.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

std::vector<std::string> gitConfigGet(const std::string& key) {
    return {"config", "--get", key};
}

std::vector<std::string> credentialFillScript() {
    return {"-c", "printf 'protocol=https\\nhost=%s\\n\\n' \"$TAMZIL_GITHUB_HOST\" | \"$GIT\" credential fill"};
}

LogMetadata failureFields(const std::string& root, const char* error) {
    return {{"root", root}, {"error", error}};
}

LogMetadata errorField(const std::string& error) {
    return {{"error", error}};
}

LogMetadata statusField(unsigned status) {
    return {{"status", status}};
}

constexpr const char* accountsUnavailable = "connected GitHub accounts unavailable; keeping last known set";

asio::awaitable<std::optional<std::set<std::string>>> fetchAccounts(
    std::shared_ptr<platform::HttpsClient> client, std::string url,
    std::function<asio::awaitable<std::optional<std::string>>()> currentToken, RemoteLogger* logger) {
    const auto token = co_await currentToken();
    if (!token) co_return std::nullopt;
    platform::HttpsRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(15);
    request.headers.emplace_back(std::string("Authorization"), "Bearer " + *token);
    std::optional<platform::HttpsResponse> response;
    try {
        auto answer = co_await client->send(std::move(request));
        response = std::move(answer);
    } catch (const std::exception& failure) {
        logger->log("warning", "environment", accountsUnavailable, errorField(failure.what()));
        co_return std::nullopt;
    }
    if (response->status != 200) {
        logger->log("warning", "environment", accountsUnavailable, statusField(response->status));
        co_return std::nullopt;
    }
    auto logins = ManifestTrust::parseAccounts(response->body);
    if (!logins) logger->log("warning", "environment", accountsUnavailable, errorField("undecodable account list"));
    co_return logins;
}

}  // namespace

bool ManifestTrust::Memo::fresh() const {
    return at && std::chrono::steady_clock::now() - *at < memoLifetime;
}

ManifestTrust::ManifestTrust(Settings settings, RemoteLogger& logger) : settings_(std::move(settings)), logger_(logger) {}

bool ManifestTrust::isGitHubRemote(const std::string& url) const {
    const auto host = git::remoteHost(url);
    return host && *host == settings_.githubHost;
}

asio::awaitable<std::optional<std::string>> ManifestTrust::git(std::string root, std::vector<std::string> args) {
    ProcessRunner::Options options;
    options.cwd = root;
    options.timeout = std::chrono::seconds(30);
    options.reportStartFailure = true;
    const auto result = co_await ProcessRunner::run(settings_.gitPath, std::move(args), std::move(options));
    if (!result.started || result.timedOut || result.exitCode != 0) co_return std::nullopt;
    co_return std::string(platform::UnicodeText::trimWhitespaceAndNewlines(result.stdout));
}

asio::awaitable<std::set<std::string>> ManifestTrust::credentialLogins() {
    auto environment = hostEnvironment();
    environment["GIT_TERMINAL_PROMPT"] = "0";
    environment["GIT"] = settings_.gitPath;
    environment["TAMZIL_GITHUB_HOST"] = settings_.githubHost;
    environment.erase("GIT_ASKPASS");
    environment.erase("SSH_ASKPASS");
    ProcessRunner::Options options;
    options.env = std::move(environment);
    options.timeout = credentialTimeout;
    options.reportStartFailure = true;
    // The host name reaches printf as a variable, never as part of the command line.
    auto args = credentialFillScript();
    const auto result = co_await ProcessRunner::run("/bin/sh", std::move(args), std::move(options));
    std::set<std::string> logins;
    const auto output = result.stdoutText();
    if (result.exitCode != 0 || result.timedOut || !output) co_return logins;
    std::size_t start = 0;
    while (start < output->size()) {
        auto end = output->find('\n', start);
        if (end == std::string::npos) end = output->size();
        const auto line = output->substr(start, end - start);
        start = end + 1;
        if (line.rfind("username=", 0) == 0) {
            logins.insert(boost::algorithm::to_lower_copy(line.substr(9)));
            break;
        }
    }
    co_return logins;
}

ManifestTrust::ConnectedLogins ManifestTrust::webApiAccounts(
    std::shared_ptr<platform::HttpsClient> client, std::string webApiBase,
    std::function<asio::awaitable<std::optional<std::string>>()> currentToken, RemoteLogger& logger) {
    while (!webApiBase.empty() && webApiBase.back() == '/') webApiBase.pop_back();
    return [client = std::move(client), url = webApiBase + accountsPath, currentToken = std::move(currentToken), logger = &logger] {
        return fetchAccounts(client, url, currentToken, logger);
    };
}

std::optional<std::set<std::string>> ManifestTrust::parseAccounts(const std::string& body) {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto accounts = parsed.find("accounts");
    if (accounts == parsed.end() || !accounts->is_array()) return std::nullopt;
    std::set<std::string> logins;
    for (const auto& account : *accounts) {
        if (!account.is_object()) continue;
        const auto name = account.find("username");
        if (name != account.end() && name->is_string() && !name->get<std::string>().empty())
            logins.insert(boost::algorithm::to_lower_copy(name->get<std::string>()));
    }
    return logins;
}

asio::awaitable<bool> ManifestTrust::isTrusted(std::string root) {
    try {
        const auto installation = co_await git(root, gitConfigGet("tamzil.installationId"));
        if (installation && !installation->empty()) co_return true;
        const auto remote = co_await git(root, gitConfigGet("remote.origin.url"));
        if (!remote || !isGitHubRemote(*remote)) co_return false;
        const auto ownerAndRepo = git::ownerAndRepoFromRemoteURL(*remote);
        if (!ownerAndRepo) co_return false;
        const auto owner = boost::algorithm::to_lower_copy(ownerAndRepo->owner);

        std::set<std::string> credential;
        bool credentialFresh = false;
        {
            std::lock_guard guard(credentialMemo_->mutex);
            credentialFresh = credentialMemo_->fresh();
            credential = credentialMemo_->logins;
        }
        if (!credentialFresh) {
            auto refreshed = co_await credentialLogins();
            credential = std::move(refreshed);
            std::lock_guard guard(credentialMemo_->mutex);
            credentialMemo_->logins = credential;
            credentialMemo_->at = std::chrono::steady_clock::now();
        }
        if (credential.count(owner) != 0) co_return true;

        std::set<std::string> accounts;
        bool accountsFresh = false;
        {
            std::lock_guard guard(accountsMemo_->mutex);
            accountsFresh = accountsMemo_->fresh();
            accounts = accountsMemo_->logins;
        }
        if (!accountsFresh) {
            std::optional<std::set<std::string>> fetched;
            if (settings_.connectedLogins) {
                auto answer = co_await settings_.connectedLogins();
                fetched = std::move(answer);
            }
            std::lock_guard guard(accountsMemo_->mutex);
            if (fetched) accountsMemo_->logins = *fetched;
            accountsMemo_->at = std::chrono::steady_clock::now();
            accounts = accountsMemo_->logins;
        }
        co_return accounts.count(owner) != 0;
    } catch (const std::exception& failure) {
        logger_.log("warning", "environment", "manifest trust check failed", failureFields(root, failure.what()));
        co_return false;
    }
}

}  // namespace tamzil::host
