// What the benchmarks of bus families through one host connection share: raw NATS clients, the family closure, percentiles.
#pragma once

#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nats/nats.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::bench {

// Throws with the status's text unless it is NATS_OK.
void check(natsStatus status, const char* what);
// A plain libnats connection to the test server, with its token.
natsConnection* connectRaw(const testing::NatsTestServer& server);
// A started bus connection of the user and device to the test server, once it is up.
std::shared_ptr<bus::BusConnection> connectBus(boost::asio::io_context& io, const testing::NatsTestServer& server,
                                               const std::string& userId, const std::string& deviceId);
// The value at the fraction of the sorted values (0.5: the median).
double percentile(std::vector<double> values, double fraction);

// The host bus's family closure reduced to the table lookup, for the user "user-1".
template <class MethodTable>
boost::asio::awaitable<bus::BusRpcReply> serveFromTable(const MethodTable* table, std::string family, std::string method,
                                                        std::string payload, bus::BusRequestContext context) {
    const auto found = table->find(method);
    if (found == table->end())
        throw bus::BusError::application("unknown " + family + " method: " + method, bus::BusErrorCode::unsupported);
    bus::BusRpcReply reply = co_await found->second(std::move(payload), std::move(context), "user-1");
    co_return reply;
}

// The host's side: its io_context on two threads, a blocking pool of four, and one
// connection of user "user-1", device "mac-1" with its RPC server (started, not yet serving).
class BenchHost {
public:
    explicit BenchHost(const testing::NatsTestServer& server);
    // Stops the RPC server and the connection, then the threads and libnats.
    void stop();

    boost::asio::io_context io;
    boost::asio::thread_pool blocking{4};
    std::shared_ptr<bus::BusConnection> connection;
    std::shared_ptr<bus::BusRpcServer> rpc;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace tamzil::bench
