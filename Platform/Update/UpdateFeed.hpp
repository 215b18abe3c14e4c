#pragma once

#include "Platform/Http/HttpsClient.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::platform {

// One release of the host as the feed lists it.
struct ReleaseItem {
    std::string version;         // the build number, compared with the running build
    std::string displayVersion;  // the marketing version shown to people
    std::string url;             // https address of the release archive
    std::string edSignature;     // standard Base64 of the Ed25519 signature over the archive
};

class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The feed of releases: a JSON document {"releases": [{"version", "displayVersion",
// "url", "edSignature"}, ...]} at an https address. Archives are accepted only
// with a valid signature of the configured Ed25519 key.
class UpdateFeed {
public:
    static constexpr std::uint64_t feedLimit = 1 << 20;
    static constexpr std::uint64_t archiveLimit = 512ull << 20;

    // publicKey: standard Base64 of the raw 32-byte Ed25519 key. blocking: the pool that
    // writes downloads to disk, never the loop of executor.
    UpdateFeed(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking, std::string feedUrl,
               std::string publicKey, HttpsClient::Trust trust = {});

    // The newest release whose version is above running; throws UpdateError.
    boost::asio::awaitable<std::optional<ReleaseItem>> newestAbove(std::string running, std::chrono::milliseconds timeout);
    // Downloads the release into folder and keeps it only when its signature
    // holds; returns the archive's path; throws UpdateError.
    boost::asio::awaitable<std::filesystem::path> downloadVerified(ReleaseItem release, std::filesystem::path folder,
                                                                   std::chrono::milliseconds timeout);

    // Releases listed by a feed document; throws UpdateError when it is not one.
    static std::vector<ReleaseItem> parseFeed(std::string_view document);
    // Dot-separated numeric comparison ("1.10" > "1.9"); a missing part counts as 0.
    static int compareVersions(std::string_view a, std::string_view b);
    static bool verifySignature(std::string_view publicKey, std::string_view data, std::string_view signature);

private:
    HttpsClient client_;
    boost::asio::any_io_executor blocking_;
    std::string feedUrl_;
    std::string publicKey_;
};

}  // namespace tamzil::platform
