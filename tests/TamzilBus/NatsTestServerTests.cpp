#include "tests/support/NatsTestServer.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

namespace {

using tamzil::testing::NatsTestServer;

// Connects once without reconnects; returns the status and, on success, the connection.
natsStatus connectWith(const NatsTestServer& server, const char* token, natsConnection** connection) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, server.url().c_str());
    if (token != nullptr) natsOptions_SetToken(options, token);
    natsOptions_SetAllowReconnect(options, false);
    natsOptions_SetTimeout(options, 5000);
    const natsStatus status = natsConnection_Connect(connection, options);
    natsOptions_Destroy(options);
    return status;
}

TEST(NatsTestServer, AcceptsTheTokenWithLargePayloads) {
    NatsTestServer server;
    natsConnection* connection = nullptr;
    ASSERT_EQ(connectWith(server, server.token().c_str(), &connection), NATS_OK) << server.log();
    EXPECT_GE(natsConnection_GetMaxPayload(connection), 8 * 1024 * 1024);
    natsConnection_Destroy(connection);
}

TEST(NatsTestServer, RefusesAMissingOrWrongToken) {
    NatsTestServer server;
    for (const char* token : {static_cast<const char*>(nullptr), "wrong-token"}) {
        natsConnection* connection = nullptr;
        const natsStatus status = connectWith(server, token, &connection);
        EXPECT_NE(status, NATS_OK);
        EXPECT_EQ(connection, nullptr);
        natsConnection_Destroy(connection);
    }
}

TEST(NatsTestServer, StartsAgainOnTheSamePort) {
    NatsTestServer server;
    const int port = server.port();
    server.stop();
    natsConnection* connection = nullptr;
    EXPECT_NE(connectWith(server, server.token().c_str(), &connection), NATS_OK);
    server.start();
    EXPECT_EQ(server.port(), port);
    ASSERT_EQ(connectWith(server, server.token().c_str(), &connection), NATS_OK) << server.log();
    natsConnection_Destroy(connection);
}

}  // namespace
