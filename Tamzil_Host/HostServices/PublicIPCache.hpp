#pragma once

#include "Platform/Http/HttpsClient.hpp"

#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tamzil::host {

// This machine's public address as a what-is-my-IP service sees it, looked up
// at most once every 300 seconds, failures included.
class PublicIPCache {
public:
    static constexpr std::chrono::seconds ttl{300};
    static constexpr std::chrono::seconds timeout{2};
    // The service answers a plain GET of its root with the caller's address as the whole body.
    static constexpr const char* defaultServiceUrl = "https://api.ipify.org/";

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    PublicIPCache(boost::asio::any_io_executor executor, std::string serviceUrl = defaultServiceUrl,
                  platform::HttpsClient::Trust trust = {}, Clock clock = &std::chrono::system_clock::now);

    // The address text, empty when the last look-up failed. Only a successful
    // (2xx) answer gives an address: an error page is never taken for one.
    boost::asio::awaitable<std::string> address();

private:
    boost::asio::awaitable<std::string> lookUp();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    platform::HttpsClient client_;
    std::string serviceUrl_;
    Clock clock_;
    std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> cached_;
};

}  // namespace tamzil::host
