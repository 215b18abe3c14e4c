// The shared pieces of the host-family benchmarks.
#include "bench/support/HostBusBench.hpp"

#include <algorithm>
#include <stdexcept>

namespace tamzil::bench {

namespace {

boost::asio::awaitable<std::string> fixedToken(std::string token) { co_return token; }

}  // namespace

void check(natsStatus status, const char* what) {
    if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

natsConnection* connectRaw(const testing::NatsTestServer& server) {
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "options");
    natsOptions_SetURL(options, server.url().c_str());
    natsOptions_SetToken(options, server.token().c_str());
    natsConnection* connection = nullptr;
    check(natsConnection_Connect(&connection, options), "connect");
    natsOptions_Destroy(options);
    return connection;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

std::shared_ptr<bus::BusConnection> startHostConnection(boost::asio::any_io_executor executor,
                                                        const testing::NatsTestServer& server) {
    bus::BusConnectionConfig config;
    config.url = server.url();
    config.name = "bench host";
    config.userId = "user-1";
    config.deviceId = "mac-1";
    config.tokenProvider = [token = server.token()](bool) { return fixedToken(token); };
    auto connection = bus::BusConnection::create(std::move(executor), config);
    connection->start();
    return connection;
}

boost::asio::awaitable<void> stopHost(std::shared_ptr<bus::BusConnection> connection, std::shared_ptr<bus::BusRpcServer> rpc) {
    co_await rpc->stop();
    co_await connection->stop();
}

}  // namespace tamzil::bench
