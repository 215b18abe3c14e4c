// The shared pieces of the host-family benchmarks.
#include "bench/support/HostBusBench.hpp"

#include "TamzilBus/NatsRuntime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <stdexcept>

namespace tamzil::bench {

namespace {

boost::asio::awaitable<std::string> fixedToken(std::string token) { co_return token; }

boost::asio::awaitable<void> stopServing(std::shared_ptr<bus::BusConnection> connection, std::shared_ptr<bus::BusRpcServer> rpc) {
    co_await rpc->stop();
    co_await connection->stop();
}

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

std::shared_ptr<bus::BusConnection> connectBus(boost::asio::io_context& io, const testing::NatsTestServer& server,
                                               const std::string& userId, const std::string& deviceId) {
    bus::BusConnectionConfig config;
    config.url = server.url();
    config.userId = userId;
    config.deviceId = deviceId;
    config.tokenProvider = [token = server.token()](bool) { return fixedToken(token); };
    auto connection = bus::BusConnection::create(io.get_executor(), std::move(config));
    connection->start();
    const bool up = boost::asio::co_spawn(io, connection->waitUntilConnected(bus::BusSeconds(10)), boost::asio::use_future).get();
    if (!up) throw std::runtime_error("bus connection did not come up");
    return connection;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

BenchHost::BenchHost(const testing::NatsTestServer& server) : work_(boost::asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    bus::BusConnectionConfig config;
    config.url = server.url();
    config.name = "bench host";
    config.userId = "user-1";
    config.deviceId = "mac-1";
    config.tokenProvider = [token = server.token()](bool) { return fixedToken(token); };
    connection = bus::BusConnection::create(io.get_executor(), config);
    connection->start();
    rpc = bus::BusRpcServer::create(io.get_executor(), connection);
}

void BenchHost::stop() {
    boost::asio::co_spawn(io, stopServing(connection, rpc), boost::asio::use_future).get();
    work_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
    blocking.join();
    bus::NatsRuntime::releaseWaitingMessages();
    nats_CloseAndWait(2000);
}

}  // namespace tamzil::bench
