#include "Platform/Update/UpdateFeed.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/AtomicFile.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <exception>
#include <memory>

namespace tamzil::platform {

namespace {

std::vector<unsigned long long> versionParts(std::string_view version) {
    std::vector<unsigned long long> parts;
    std::size_t start = 0;
    while (start <= version.size()) {
        const auto dot = version.find('.', start);
        const auto part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        parts.push_back(std::strtoull(std::string(part).c_str(), nullptr, 10));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::string fileNameOf(const ReleaseItem& release) {
    const auto slash = release.url.rfind('/');
    std::string name = slash == std::string::npos ? release.url : release.url.substr(slash + 1);
    if (const auto query = name.find_first_of("?#"); query != std::string::npos) name.resize(query);
    // Only a plain file name from the feed reaches the file system.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
        name = "release-" + release.version;
    return name;
}

}  // namespace

UpdateFeed::UpdateFeed(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking, std::string feedUrl,
                       std::string publicKey, HttpsClient::Trust trust)
    : client_(std::move(executor), std::move(trust)), blocking_(std::move(blocking)), feedUrl_(std::move(feedUrl)),
      publicKey_(std::move(publicKey)) {}

std::vector<ReleaseItem> UpdateFeed::parseFeed(std::string_view document) {
    const auto json = nlohmann::json::parse(document, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("releases") || !json["releases"].is_array())
        throw UpdateError("the update feed is not a list of releases");
    std::vector<ReleaseItem> releases;
    for (const auto& entry : json["releases"]) {
        if (!entry.is_object()) continue;
        const auto text = [&](const char* key) {
            return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
        };
        ReleaseItem release{text("version"), text("displayVersion"), text("url"), text("edSignature")};
        if (release.version.empty() || release.url.empty()) continue;
        if (release.displayVersion.empty()) release.displayVersion = release.version;
        releases.push_back(std::move(release));
    }
    return releases;
}

int UpdateFeed::compareVersions(std::string_view a, std::string_view b) {
    auto left = versionParts(a);
    auto right = versionParts(b);
    left.resize(std::max(left.size(), right.size()));
    right.resize(left.size());
    return left < right ? -1 : (left == right ? 0 : 1);
}

bool UpdateFeed::verifySignature(std::string_view publicKey, std::string_view data, std::string_view signature) {
    const auto key = base64Decode(publicKey);
    const auto signatureBytes = base64Decode(signature);
    if (!key || key->size() != 32 || !signatureBytes || signatureBytes->size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signatureBytes->data()), 64,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

boost::asio::awaitable<std::optional<ReleaseItem>> UpdateFeed::newestAbove(std::string running,
                                                                            std::chrono::milliseconds timeout) {
    HttpsResponse response;
    try {
        response = co_await client_.get(feedUrl_, timeout, feedLimit);
    } catch (const HttpsError& error) {
        throw UpdateError(std::string("the update feed could not be read: ") + error.what());
    }
    if (!response.successful())
        throw UpdateError("the update feed answered with status " + std::to_string(response.status));
    std::optional<ReleaseItem> newest;
    for (auto& release : parseFeed(response.body)) {
        if (compareVersions(release.version, running) <= 0) continue;
        if (!newest || compareVersions(release.version, newest->version) > 0) newest = std::move(release);
    }
    co_return newest;
}

boost::asio::awaitable<std::filesystem::path> UpdateFeed::downloadVerified(ReleaseItem release, std::filesystem::path folder,
                                                                           std::chrono::milliseconds timeout) {
    HttpsResponse response;
    try {
        response = co_await client_.get(release.url, timeout, archiveLimit);
    } catch (const HttpsError& error) {
        throw UpdateError(std::string("the update could not be downloaded: ") + error.what());
    }
    if (!response.successful())
        throw UpdateError("the update download answered with status " + std::to_string(response.status));
    if (!verifySignature(publicKey_, response.body, release.edSignature))
        throw UpdateError("the update's signature is not valid");
    const auto path = folder / fileNameOf(release);
    // The archive is written on the blocking pool, then the caller resumes on its own executor.
    const auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(boost::asio::bind_executor(blocking_, boost::asio::use_awaitable));
    std::exception_ptr failure;
    try {
        AtomicFile::createDirectories(folder, 0700);
        AtomicFile::write(path, response.body, 0600);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return path;
}

}  // namespace tamzil::platform
