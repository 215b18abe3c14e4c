// Usage service requests: any failure is an answer of nothing.
#include "Tamzil_Host/Agents/Usage/UsageEndpoint.hpp"

#include "Platform/Text/BoundedJson.hpp"

namespace tamzil::agents {

boost::asio::awaitable<std::optional<nlohmann::json>> UsageEndpoint::fetchObject(platform::HttpsClient& client,
                                                                                 platform::HttpsRequest request) {
    platform::HttpsResponse response;
    try {
        response = co_await client.send(std::move(request));
    } catch (const std::exception&) {
        // The request carried a login token: neither it nor the failure is logged.
        co_return std::nullopt;
    }
    if (response.status != 200) co_return std::nullopt;
    auto body = platform::BoundedJson::parse(response.body);
    if (!body || !body->is_object()) co_return std::nullopt;
    co_return std::move(*body);
}

}  // namespace tamzil::agents
