// Client: the one-shot exchange with fixed initialize params.
#include "Tamzil_Host/Agents/AppServer/CodexAppServerClient.hpp"

#include "Tamzil_Host/Agents/AppServer/CodexAppServerExchange.hpp"

namespace tamzil::drivers::CodexAppServer {

Client::Client(host::EnvironmentMap environment) : environment_(std::move(environment)) {}

boost::asio::awaitable<nlohmann::json> Client::call(std::string method, nlohmann::json params,
                                                    std::chrono::milliseconds timeout) const {
    host::EnvironmentMap environment = environment_;
    auto exchange = Exchange::run(std::move(environment), std::move(method), std::move(params), timeout);
    nlohmann::json result = co_await std::move(exchange);
    co_return result;
}

nlohmann::json Client::initializeParams() {
    nlohmann::json clientInfo = nlohmann::json::object();
    clientInfo["name"] = "tamzil-host";
    clientInfo["title"] = "Tamzil Host";
    clientInfo["version"] = "0.1.0";
    nlohmann::json capabilities = nlohmann::json::object();
    capabilities["experimentalApi"] = true;
    nlohmann::json params = nlohmann::json::object();
    params["clientInfo"] = std::move(clientInfo);
    params["capabilities"] = std::move(capabilities);
    return params;
}

}  // namespace tamzil::drivers::CodexAppServer
