// Turn attachments: bounded sequential downloads through the HTTPS client.
#include "Tamzil_Host/Agents/Turns/AttachmentFetcher.hpp"

#include "Platform/Crypto/Digests.hpp"

#include <algorithm>
#include <cctype>

namespace tamzil::agents {

namespace asio = boost::asio;

namespace {

std::string nonEmptyText(const nlohmann::json& description, const char* key) {
    const auto it = description.find(key);
    if (it == description.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool isUsableUrlText(const std::string& url) {
    if (url.empty()) return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// The scheme in lower case, empty when the text has none.
std::string schemeOf(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool wellFormed = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                            std::all_of(scheme.begin(), scheme.end(), [](char c) {
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                            });
    return wellFormed ? scheme : std::string();
}

}  // namespace

std::string AttachmentFetcher::loggedUrl(const std::string& url) {
    std::string logged = url.substr(0, url.find_first_of("?#"));
    const auto slashes = logged.find("//");
    if (slashes == std::string::npos) return logged;
    const std::size_t authority = slashes + 2;
    const std::size_t authorityEnd = std::min(logged.find('/', authority), logged.size());
    const auto at = logged.rfind('@', authorityEnd - 1);
    if (at == std::string::npos || at < authority) return logged;
    return logged.erase(authority, at + 1 - authority);
}

asio::awaitable<std::vector<FetchedAttachment>> AttachmentFetcher::fetchAll(nlohmann::json descriptions,
                                                                            std::string turnId) {
    std::vector<FetchedAttachment> fetched;
    if (!descriptions.is_array() || descriptions.empty()) co_return fetched;
    const std::size_t considered = std::min(descriptions.size(), maxAttachments);
    for (std::size_t i = 0; i < considered; ++i) {
        auto attachment = co_await fetchOne(std::move(descriptions[i]), turnId);
        if (attachment) fetched.push_back(std::move(*attachment));
    }
    if (!fetched.empty()) {
        host::LogMetadata metadata = host::LogMetadata::object();
        metadata["turnId"] = turnId;
        logger_.log("info", category, "fetched " + std::to_string(fetched.size()) + " attachment(s)", metadata);
    }
    co_return fetched;
}

asio::awaitable<std::optional<FetchedAttachment>> AttachmentFetcher::fetchOne(nlohmann::json description,
                                                                              std::string turnId) {
    if (!description.is_object()) co_return std::nullopt;
    const std::string url = nonEmptyText(description, "url");
    const std::string mediaType = nonEmptyText(description, "mediaType");
    if (url.empty() || mediaType.empty()) co_return std::nullopt;
    const auto named = description.find("filename");
    const std::string filename = named != description.end() && named->is_string() ? named->get<std::string>() : "file";
    std::optional<std::string> bytes;
    try {
        bytes = co_await fetchData(url, turnId);
    } catch (const platform::HttpsBodyLimitError&) {
        logOversized(turnId, filename, "more than " + std::to_string(maxBytes));
        co_return std::nullopt;
    }
    if (!bytes) co_return std::nullopt;
    if (bytes->size() > maxBytes) {
        logOversized(turnId, filename, std::to_string(bytes->size()));
        co_return std::nullopt;
    }
    co_return FetchedAttachment{mediaType, filename, platform::base64Encode(*bytes), url};
}

// A body past the limit is not a failure of the download: fetchAll names it oversized.
asio::awaitable<std::optional<std::string>> AttachmentFetcher::fetchData(std::string url, std::string turnId) {
    if (!isUsableUrlText(url)) co_return std::nullopt;
    if (schemeOf(url) != "https") {
        logFetchError("attachment fetch failed: HTTP -1", turnId, url);
        co_return std::nullopt;
    }
    std::string request = "https" + url.substr(url.find(':'));
    // Checked here so that no error text repeats the URL with its query.
    if (!platform::HttpsAddress::parse(request)) {
        logFetchError("attachment fetch error: unsupported URL", turnId, url);
        co_return std::nullopt;
    }
    std::string failure;
    try {
        platform::HttpsResponse response = co_await client_.get(std::move(request), downloadTimeout, maxBytes);
        if (response.successful()) co_return std::move(response.body);
        logFetchError("attachment fetch failed: HTTP " + std::to_string(response.status), turnId, url);
        co_return std::nullopt;
    } catch (const platform::HttpsBodyLimitError&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    logFetchError("attachment fetch error: " + failure, turnId, url);
    co_return std::nullopt;
}

void AttachmentFetcher::logFetchError(const std::string& message, const std::string& turnId, const std::string& url) const {
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["turnId"] = turnId;
    metadata["url"] = loggedUrl(url);
    logger_.log("error", category, message, metadata);
}

void AttachmentFetcher::logOversized(const std::string& turnId, const std::string& filename, const std::string& bytes) const {
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["turnId"] = turnId;
    metadata["filename"] = filename;
    metadata["bytes"] = bytes;
    logger_.log("error", category, "attachment skipped: over 10MB", metadata);
}

}  // namespace tamzil::agents
