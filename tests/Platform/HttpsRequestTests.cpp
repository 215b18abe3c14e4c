// The HTTPS client against a local TLS server: what a request carries, a refused connection, shared TLS contexts.
#include "Platform/Http/HttpsClient.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/ClosedPort.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

namespace tamzil::platform {
namespace {

using testing::IoThread;
using testing::LocalHttpsServer;
using namespace std::chrono_literals;

TEST(HttpsRequest, SendsMethodHeadersAndBody) {
    LocalHttpsServer server;
    server.handle("/api/echo", [](const LocalHttpsServer::Request& request) {
        return LocalHttpsServer::Answer{201, request.method + " " + request.body};
    });
    server.answer("/api/empty", {204, ""});
    IoThread io;
    HttpsClient client(io.executor(), {server.certificate()});

    const auto created = io.run(client.send({"POST", server.url("/api/echo"),
                                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}},
                                             R"({"deviceId":"mac-1"})", 30s}));
    EXPECT_EQ(created.status, 201u);
    EXPECT_EQ(created.body, R"(POST {"deviceId":"mac-1"})");
    const auto seen = server.received("/api/echo").at(0);
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer abc");
    EXPECT_EQ(seen.headers.at("content-length"), "20");

    const auto empty = io.run(client.send({"GET", server.url("/api/empty"), {}, {}, 30s}));
    EXPECT_EQ(empty.status, 204u);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(server.received("/api/empty").at(0).headers.count("content-length"), 0u);

    EXPECT_THROW(io.run(client.send({"FETCH", server.url("/api/echo"), {}, {}, 30s})), HttpsError);
}

// A refused connection is a transport failure at once, not a wait for the time-out.
TEST(HttpsRequest, RefusedConnectionFailsBeforeTheTimeOut) {
    IoThread io;
    const testing::ClosedPort closed;
    HttpsClient client(io.executor());
    const auto started = std::chrono::steady_clock::now();
    try {
        io.run(client.send({"GET", "https://127.0.0.1:" + closed.text() + "/", {}, {}, 20s}));
        ADD_FAILURE() << "answered";
    } catch (const HttpsError& error) {
        EXPECT_STRNE(error.what(), "timed out");
    }
    // Well inside the 20 s limit. Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// Clients of one trust share their TLS context (one parsed certificate store, not one per
// client); a client of another trust never verifies through it.
TEST(HttpsRequest, ClientsShareATlsContextOnlyWithTheSameTrust) {
    LocalHttpsServer server;
    server.answer("/ping", {200, "pong"});
    LocalHttpsServer other;
    IoThread io;
    HttpsClient first(io.executor(), {server.certificate()});
    HttpsClient second(io.executor(), {server.certificate()});
    HttpsClient otherTrust(io.executor(), {other.certificate()});
    HttpsClient systemOnly(io.executor());
    HttpsClient systemOnlyToo(io.executor());

    EXPECT_TRUE(first.sharesTlsContextWith(second));
    EXPECT_TRUE(systemOnly.sharesTlsContextWith(systemOnlyToo));
    EXPECT_FALSE(first.sharesTlsContextWith(otherTrust));
    EXPECT_FALSE(first.sharesTlsContextWith(systemOnly));

    EXPECT_EQ(io.run(second.get(server.url("/ping"), 30s)).body, "pong");
    EXPECT_THROW(io.run(otherTrust.get(server.url("/ping"), 30s)), HttpsError);
    EXPECT_THROW(io.run(systemOnly.get(server.url("/ping"), 30s)), HttpsError);
}

}  // namespace
}  // namespace tamzil::platform
