// What the benchmarks of bus families through one host connection share: raw NATS clients, the family closure, percentiles.
#pragma once

#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <boost/asio/awaitable.hpp>
#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

namespace tamzil::bench {

// Throws with the status's text unless it is NATS_OK.
void check(natsStatus status, const char* what);
// A plain libnats connection to the test server, with its token.
natsConnection* connectRaw(const testing::NatsTestServer& server);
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

// The host connection of user "user-1", device "mac-1", started (not yet connected).
std::shared_ptr<bus::BusConnection> startHostConnection(boost::asio::any_io_executor executor,
                                                        const testing::NatsTestServer& server);
boost::asio::awaitable<void> stopHost(std::shared_ptr<bus::BusConnection> connection, std::shared_ptr<bus::BusRpcServer> rpc);

}  // namespace tamzil::bench
