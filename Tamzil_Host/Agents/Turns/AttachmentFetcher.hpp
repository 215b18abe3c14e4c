// Downloads the attachments a phone lists for a turn, before the agent starts.
#pragma once

#include "Platform/Http/HttpsClient.hpp"
#include "Tamzil_Host/Agents/Model/FetchedAttachment.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::agents {

// One download at a time, https only with verified certificates; a download
// stops past maxBytes. A failure skips its attachment and never the turn.
class AttachmentFetcher {
public:
    static constexpr std::size_t maxAttachments = 8;
    static constexpr std::uint64_t maxBytes = 10'485'760;
    static constexpr std::chrono::seconds downloadTimeout{60};
    static constexpr const char* category = "agent";

    AttachmentFetcher(platform::HttpsClient client, host::RemoteLogger& logger)
        : client_(std::move(client)), logger_(logger) {}

    // descriptions: the "attachments" list of the provider options (anything but
    // a list gives none). The result keeps the order of the descriptions.
    boost::asio::awaitable<std::vector<FetchedAttachment>> fetchAll(nlohmann::json descriptions, std::string turnId);

    // The body of a 2xx answer; nullopt (logged) otherwise, silently for a text that
    // is no URL. Throws HttpsBodyLimitError once the body passes maxBytes.
    boost::asio::awaitable<std::optional<std::string>> fetchData(std::string url, std::string turnId);

    // The URL as logged: without its query, its fragment and the user-info of its
    // authority ("user:password@"), any of which may hold a credential.
    static std::string loggedUrl(const std::string& url);

private:
    boost::asio::awaitable<std::optional<FetchedAttachment>> fetchOne(nlohmann::json description, std::string turnId);
    void logFetchError(const std::string& message, const std::string& turnId, const std::string& url) const;
    void logOversized(const std::string& turnId, const std::string& filename, const std::string& bytes) const;

    platform::HttpsClient client_;
    host::RemoteLogger& logger_;
};

}  // namespace tamzil::agents
