// The terminal family's entries: size clamps, session directories, stream subjects, create and attach, proxy_fetch.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Terminals/WorkspaceRelativeCwd.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "tests/Tamzil_Host/Terminals/TerminalFixture.hpp"
#include "tests/support/DrivenHttpServer.hpp"
#include "tests/support/Eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using namespace tamzil;
using namespace std::chrono_literals;
using host::TerminalManager;
using tamzil::testing::TerminalFixture;

TEST(TerminalFamilyRules, SizesAreDefaultedAndClamped) {
    const std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> cases{
        {0, 80, 80}, {-5, 80, 1}, {1000, 24, 500}, {0, 24, 24}, {120, 80, 120}};
    for (const auto& [requested, fallback, expected] : cases)
        EXPECT_EQ(TerminalManager::clampedSize(requested, fallback), expected) << requested;
}

TEST(TerminalFamilyRules, SessionDirectoriesStayInsideTheRoot) {
    const std::filesystem::path root = "/w/app";
    EXPECT_EQ(host::resolveSessionCwd(root, ""), root);
    EXPECT_EQ(host::resolveSessionCwd(root, "   "), root);
    EXPECT_EQ(host::resolveSessionCwd(root, " src\t"), "/w/app/src");
    EXPECT_EQ(host::resolveSessionCwd(root, "a/.."), "/w/app");
    const std::vector<std::pair<std::string, std::string>> refused{{"/tmp", "cwd must be workspace-relative"},
                                                                   {"~/x", "cwd must be workspace-relative"},
                                                                   {"../x", "cwd escapes workspace root"},
                                                                   {"a/../..", "cwd escapes workspace root"},
                                                                   {"../app2", "cwd escapes workspace root"},
                                                                   {std::string("..\0x", 4), "path must not contain a NUL byte"}};
    for (const auto& [requested, message] : refused) {
        try {
            host::resolveSessionCwd(root, requested);
            ADD_FAILURE() << requested;
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), message) << requested;
            EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
        }
    }
}

TEST(TerminalFamilyRules, StreamSubjectsMustStayInTheUsersDeviceEvents) {
    bus::BusRequestContext context;
    EXPECT_EQ(TerminalManager::validatedStreamSubject(context, "u1"), std::nullopt);
    context.streamSubject = "";
    EXPECT_EQ(TerminalManager::validatedStreamSubject(context, "u1"), std::nullopt);
    context.streamSubject = "device.event.u1.other-phone.term";
    EXPECT_EQ(TerminalManager::validatedStreamSubject(context, "u1"), "device.event.u1.other-phone.term");
    for (const std::string bad : {"device.event.u2.phone.term", "device.event.u1.*", "device.event.u1.>", "rpc.u1.x",
                                 "device.event.u1.phone.a b c", "device.event.u1.phone.\n"}) {
        context.streamSubject = bad;
        EXPECT_THROW(TerminalManager::validatedStreamSubject(context, "u1"), bus::BusError) << bad;
    }
}

class TerminalFamily : public TerminalFixture {
protected:
    bus::BusRpcReply call(const std::string& method, const std::string& payload, const bus::BusRequestContext& context) {
        const auto& table = manager->methodTable();
        return io.run(table.at(method)(payload, context, "user1"));
    }
};

TEST_F(TerminalFamily, CreateAndAttachEntriesBindTheCallersSubject) {
    bus::BusRequestContext context;
    context.fromDevice = "phone";
    context.streamSubject = "device.event.user2.phone.t";
    EXPECT_THROW(call("create", "\xff\xff garbage", context), bus::BusError);  // the subject is checked first

    context.streamSubject = "device.event.user1.phone.t";
    auto request = createRequest();
    request.set_name("build");
    const auto created = call("create", request.SerializeAsString(), context);
    v1::terminal::CreateResponse response;
    ASSERT_TRUE(response.ParseFromString(created.payload));
    EXPECT_EQ(response.name(), "build");
    EXPECT_EQ(response.cols(), 80);
    EXPECT_GT(response.pid(), 0);
    EXPECT_TRUE(created.headers.empty());
    ASSERT_TRUE(waitForOutput("device.event.user1.phone.t", "$ "));

    v1::terminal::AttachRequest attach;
    attach.set_session_id(response.session_id());
    context.fromDevice = std::nullopt;
    context.streamSubject = std::nullopt;
    const auto attached = call("attach", attach.SerializeAsString(), context);
    v1::terminal::AttachResponse tail;
    ASSERT_TRUE(tail.ParseFromString(attached.payload));
    EXPECT_EQ(attached.headers.at("X-Offset-Snapshot"), std::to_string(registry->attach(response.session_id(), "", std::nullopt).offsetSnapshot));

    v1::terminal::CreateRequest missing;
    try {
        call("create", missing.SerializeAsString(), context);
        FAIL();
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "workspace cwd is required");
    }
    for (const std::string method : {"resize", "rename", "input", "close"})
        EXPECT_THROW(call(method, "", context), host::BrokerError) << method;
    v1::terminal::InputRequest input;
    input.set_session_id(response.session_id());
    EXPECT_TRUE(call("input", input.SerializeAsString(), context).payload.empty());
}

// A loopback HTTP server answering a few fixed paths, one connection at a time.
class LoopbackServer {
public:
    LoopbackServer() : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stopped_ = true;
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket poke(context_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    unsigned short port = 0;
    std::string lastRequest;

private:
    void serve() {
        while (!stopped_) {
            boost::asio::ip::tcp::socket socket(context_);
            acceptor_.accept(socket);
            if (stopped_) return;
            boost::asio::streambuf buffer;
            boost::system::error_code error;
            boost::asio::read_until(socket, buffer, "\r\n\r\n", error);
            lastRequest.assign(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
            std::string answer;
            if (lastRequest.find(" /redirect ") != std::string::npos)
                answer = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
                         "/final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            else if (lastRequest.find(" /away ") != std::string::npos)
                answer = "HTTP/1.1 302 Found\r\nLocation: http://example.com/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            else
                answer = "HTTP/1.1 201 Created\r\nX-Test: yes\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
            boost::asio::write(socket, boost::asio::buffer(answer), error);
        }
    }

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

TEST_F(TerminalFamily, ProxyFetchReachesOnlyLoopbackServers) {
    LoopbackServer server;
    bus::BusRequestContext context;
    auto fetch = [&](const std::string& url, const std::string& method = "") {
        v1::terminal::ProxyFetchRequest request;
        request.set_url(url);
        request.set_method(method);
        (*request.mutable_headers())["X-Asked"] = "1";
        v1::terminal::ProxyFetchResponse response;
        EXPECT_TRUE(response.ParseFromString(call("proxy_fetch", request.SerializeAsString(), context).payload));
        return response;
    };
    const auto base = "http://LOCALHOST:" + std::to_string(server.port);
    const auto plain = fetch(base + "/page?q=1");
    EXPECT_EQ(plain.status(), 201);
    EXPECT_EQ(plain.body(), "hello");
    EXPECT_EQ(plain.headers().at("X-Test"), "yes");
    EXPECT_EQ(server.lastRequest.rfind("GET /page?q=1 HTTP/1.1", 0), 0u);
    EXPECT_NE(server.lastRequest.find("X-Asked: 1"), std::string::npos);

    fetch(base + "/other", "DELETE");
    EXPECT_EQ(server.lastRequest.rfind("DELETE /other", 0), 0u);
    EXPECT_EQ(fetch(base + "/redirect").body(), "hello");
    EXPECT_EQ(server.lastRequest.rfind("GET /final", 0), 0u);
    EXPECT_EQ(fetch(base + "/away").status(), 302);  // a redirect off the host is not followed

    const std::vector<std::pair<std::string, std::string>> refused{
        {"localhost", "invalid url"},
        {"http://127.0.0.2/", "proxy_fetch only allows loopback URLs"},
        {"http://localhost.example/", "proxy_fetch only allows loopback URLs"},
        {"http://10.0.0.5/", "proxy_fetch only allows loopback URLs"},
        {"file://localhost/etc/passwd", "proxy_fetch only allows loopback URLs"}};
    for (const auto& [url, message] : refused) {
        v1::terminal::ProxyFetchRequest request;
        request.set_url(url);
        try {
            call("proxy_fetch", request.SerializeAsString(), context);
            ADD_FAILURE() << url;
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), message) << url;
        }
    }
    v1::terminal::ProxyFetchRequest ipv6;
    ipv6.set_url("http://[::1]:1/");
    EXPECT_THROW(call("proxy_fetch", ipv6.SerializeAsString(), context), std::runtime_error);  // allowed, nothing listens
}

// A method, header or URL that would add lines to the request is refused before anything is sent.
TEST_F(TerminalFamily, ProxyFetchRefusesWhatWouldRewriteTheRequest) {
    LoopbackServer server;
    const auto base = "http://localhost:" + std::to_string(server.port);
    struct Case {
        std::string url, method, name, value, message;
    };
    const std::vector<Case> refused{
        {base + "/", "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "X-Asked", "1", "invalid method"},
        {base + "/", "GE T", "X-Asked", "1", "invalid method"},
        {base + "/", "GET\n", "X-Asked", "1", "invalid method"},
        {base + "/", "G(ET)", "X-Asked", "1", "invalid method"},
        {base + "/", "GET", "X-Asked\r\nX-Injected", "1", "invalid header"},
        {base + "/", "GET", "X Asked", "1", "invalid header"},
        {base + "/", "GET", "X-Asked:", "1", "invalid header"},
        {base + "/", "GET", "", "1", "invalid header"},
        {base + "/", "GET", "X-Asked", "1\r\nX-Injected: 1", "invalid header"},
        {base + "/", "GET", "X-Asked", "1\nX-Injected: 1", "invalid header"},
        {base + "/", "GET", "X-Asked", std::string("1\0X-Injected", 12), "invalid header"},
        {base + "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /", "GET", "X-Asked", "1", "invalid url"},
        {base + "/a\nb", "GET", "X-Asked", "1", "invalid url"},
        {base + "/a b", "GET", "X-Asked", "1", "invalid url"}};
    bus::BusRequestContext context;
    for (const auto& refusal : refused) {
        v1::terminal::ProxyFetchRequest request;
        request.set_url(refusal.url);
        request.set_method(refusal.method);
        (*request.mutable_headers())[refusal.name] = refusal.value;
        try {
            call("proxy_fetch", request.SerializeAsString(), context);
            ADD_FAILURE() << refusal.message << " not refused: " << server.lastRequest;
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), refusal.message) << refusal.url << refusal.method << refusal.name << refusal.value;
            EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
        }
    }
    EXPECT_EQ(server.lastRequest, "");

    v1::terminal::ProxyFetchRequest tabbed;
    tabbed.set_url(base + "/");
    tabbed.set_method("M-SEARCH");
    (*tabbed.mutable_headers())["X-Asked"] = "a\tb";
    EXPECT_FALSE(call("proxy_fetch", tabbed.SerializeAsString(), context).payload.empty());
    EXPECT_NE(server.lastRequest.find("X-Asked: a\tb"), std::string::npos);
}

// Six fetches at once of bodies that together pass the waiting calls' byte budget. A declared
// length is charged whole as its head comes, before the parser reserves it: once the first call
// holds its body (the sign: the charge report), the other five are refused at their heads alone,
// with no body byte sent. A body that ends with the connection is charged piece by piece, its
// growth with it: all six hold most of theirs before any can end, so at least one is refused first.
// Each call gets its whole body or the budget's text, what they hold never passes the budget, and
// all is given back at the end.
TEST_F(TerminalFamily, ProxyFetchBodiesAreChargedToTheWaitingBytesBudget) {
    struct Case {
        const char* name;
        bool declared;
        std::size_t bodyBytes;
    };
    const Case cases[] = {{"declared length", true, 1024 * 1024}, {"ends with the connection", false, 400 * 1024}};
    constexpr int calls = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.bodyBytes, 'b');
        tamzil::testing::DrivenHttpServer server;
        auto budget = std::make_shared<bus::WaitingBytesBudget>(2 * 1024 * 1024);
        bus::BusRequestContext context;
        context.waitingBytes = budget;
        v1::terminal::ProxyFetchRequest request;
        request.set_url("http://127.0.0.1:" + server.port() + "/big");
        std::vector<std::future<bus::BusRpcReply>> answers;
        std::vector<std::unique_ptr<tamzil::testing::DrivenConnection>> connections;
        for (int index = 0; index < calls; ++index) {
            answers.push_back(boost::asio::co_spawn(
                io.executor(), manager->methodTable().at("proxy_fetch")(request.SerializeAsString(), context, "user1"),
                boost::asio::use_future));
            connections.push_back(server.accept());
            ASSERT_TRUE(connections.back());
        }
        const std::string head = c.declared ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.bodyBytes) + "\r\n\r\n"
                                            : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string mostOfIt = head + body.substr(0, c.bodyBytes - 1);
        if (c.declared) {
            connections.front()->send(mostOfIt);
            EXPECT_TRUE(tamzil::testing::eventually([&] { return budget->heldBytes() >= c.bodyBytes + calls * 64 * 1024; }));
            for (int index = 1; index < calls; ++index) {
                connections[index]->send(head);
                ASSERT_EQ(answers[index].wait_for(30s), std::future_status::ready) << index;
            }
        } else {
            for (auto& connection : connections) connection->send(mostOfIt);
            const auto anyAnswered = [&] {
                return std::any_of(answers.begin(), answers.end(),
                                   [](auto& answer) { return answer.wait_for(0s) == std::future_status::ready; });
            };
            ASSERT_TRUE(tamzil::testing::eventually(anyAnswered));
        }
        for (auto& connection : connections) {
            connection->send(body.substr(c.bodyBytes - 1));
            if (!c.declared) connection.reset();
        }
        int whole = 0;
        int refused = 0;
        for (auto& answer : answers) {
            ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
            try {
                v1::terminal::ProxyFetchResponse response;
                ASSERT_TRUE(response.ParseFromString(answer.get().payload));
                EXPECT_EQ(response.body(), body);
                ++whole;
            } catch (const bus::BusError& error) {
                EXPECT_EQ(error.code(), bus::BusErrorCode::unavailable);
                EXPECT_EQ(error.detail(), bus::WaitingBytesBudget::refusalText);
                ++refused;
            }
        }
        if (c.declared) {
            EXPECT_EQ(whole, 1);
            EXPECT_EQ(refused, calls - 1);
        } else {
            EXPECT_GE(whole, 1);
            EXPECT_GE(refused, 1);
        }
        EXPECT_LE(budget->highWaterBytes(), budget->limitBytes());
        EXPECT_GT(budget->highWaterBytes(), c.bodyBytes);
        EXPECT_EQ(budget->heldBytes(), 0u);
    }
}

// A body its reply cannot carry is refused with the reply's PAYLOAD_TOO_LARGE as soon as that is
// known, while the server still holds its connection open: a declared length at the head, before
// any of it is sent or charged; any other body once it passes what the reply can carry.
TEST_F(TerminalFamily, ABodyItsReplyCannotCarryIsRefusedAsTooLargeAtOnce) {
    struct Case {
        const char* name;
        std::string head;
        std::size_t sentBytes;
    };
    const std::size_t past = bus::BusRpcServer::replyLimit + 1024 * 1024;
    const Case cases[] = {
        {"declared 64 MiB", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(64ull << 20) + "\r\n\r\n", 0},
        {"chunked past the reply", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", past},
        {"ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", past},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tamzil::testing::DrivenHttpServer server;
        auto budget = std::make_shared<bus::WaitingBytesBudget>();
        bus::BusRequestContext context;
        context.waitingBytes = budget;
        v1::terminal::ProxyFetchRequest request;
        request.set_url("http://127.0.0.1:" + server.port() + "/big");
        auto answer = boost::asio::co_spawn(
            io.executor(), manager->methodTable().at("proxy_fetch")(request.SerializeAsString(), context, "user1"),
            boost::asio::use_future);
        const auto connection = server.accept();
        ASSERT_TRUE(connection);
        connection->send(c.head);
        const bool chunked = c.head.find("chunked") != std::string::npos;
        std::string piece(64 * 1024, 'p');
        if (chunked) piece = "10000\r\n" + piece + "\r\n";
        // Sent from a thread of its own: the host stops reading once it refuses.
        std::thread sender([&] {
            for (std::size_t sent = 0; sent < c.sentBytes; sent += 64 * 1024)
                if (!connection->send(piece)) return;
        });
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        sender.join();
        try {
            answer.get();
            ADD_FAILURE() << "answered";
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error.code(), bus::BusErrorCode::payloadTooLarge);
            EXPECT_EQ(std::string(error.what()), bus::BusRpcServer::replyPastLimit().what());
        }
        EXPECT_LE(budget->highWaterBytes(), bus::BusRpcServer::replyLimit * 2);
        if (c.sentBytes == 0) EXPECT_LT(budget->highWaterBytes(), 1024u * 1024);
        EXPECT_EQ(budget->heldBytes(), 0u);
    }
}

// A device whose trust has ended, before the call or while its binding is made (the trust's end
// unbinding the device's room just before the binding is stored), is refused create and attach
// with the pairing gate's text, and keeps no binding: the session's output goes on to a trusted
// phone and never to it.
TEST_F(TerminalFamily, AGrantToADeviceWhoseTrustEndsIsRefusedAndKeepsNoBinding) {
    std::mutex trustMutex;
    std::deque<bool> revokedDeviceAnswers;  // the last answer stays
    registryDependencies->audience.deviceTrusted = [&](const std::string& userId, const std::string& deviceId) {
        if (userId != "user1" || deviceId != "phoneB") return true;
        std::lock_guard guard(trustMutex);
        const bool answer = revokedDeviceAnswers.front();
        if (revokedDeviceAnswers.size() > 1) revokedDeviceAnswers.pop_front();
        return answer;
    };
    remakeRegistry();
    bus::BusRequestContext trusted;
    trusted.fromDevice = "phoneA";
    trusted.streamSubject = "device.event.user1.phoneA.t";
    v1::terminal::CreateResponse created;
    ASSERT_TRUE(created.ParseFromString(call("create", createRequest().SerializeAsString(), trusted).payload));
    v1::terminal::AttachRequest attach;
    attach.set_session_id(created.session_id());

    bus::BusRequestContext revoked;
    revoked.fromDevice = "phoneB";
    revoked.streamSubject = "device.event.user1.phoneB.t";
    auto expectRefused = [&](const std::string& method, const std::string& payload) {
        try {
            call(method, payload, revoked);
            ADD_FAILURE() << method << " granted";
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), "this device is not paired with this Mac") << method;
            EXPECT_EQ(error.code(), bus::BusErrorCode::permission) << method;
        }
    };
    for (const std::deque<bool>& answers : {std::deque<bool>{false}, std::deque<bool>{true, false}}) {
        SCOPED_TRACE(answers.size() == 1 ? "revoked before the call" : "revoked while the binding is made");
        for (const std::string method : {"attach", "create"}) {
            {
                std::lock_guard guard(trustMutex);
                revokedDeviceAnswers = answers;
            }
            expectRefused(method, method == "attach" ? attach.SerializeAsString() : createRequest().SerializeAsString());
        }
        EXPECT_EQ(registry->list(std::nullopt).size(), 1u) << "no session kept for the refused create";
    }
    type(created.session_id(), "echo marker-$((6*7))\n");
    ASSERT_TRUE(waitForOutput("device.event.user1.phoneA.t", "marker-42"));
    const auto items = publishing->items();
    EXPECT_TRUE(std::none_of(items.begin(), items.end(), [](const auto& item) {
        return item.subject == "device.event.user1.phoneB.t";
    })) << "nothing streamed to the device no longer trusted";
}

}  // namespace
