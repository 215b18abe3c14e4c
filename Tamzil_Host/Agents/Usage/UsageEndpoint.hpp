// One request to a provider's usage service whose answer must be a JSON object.
#pragma once

#include "Platform/Http/HttpsClient.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace tamzil::agents {

struct UsageEndpoint {
    // The usage services' time limit for one exchange.
    static constexpr std::chrono::milliseconds timeout{8'000};

    // The answer's object; nothing on a transport failure, a status other than 200,
    // or a body that is not a JSON object. Never throws.
    static boost::asio::awaitable<std::optional<nlohmann::json>> fetchObject(platform::HttpsClient& client,
                                                                             platform::HttpsRequest request);
};

}  // namespace tamzil::agents
