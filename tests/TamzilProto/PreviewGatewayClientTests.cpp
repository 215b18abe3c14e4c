#include "TamzilProto/DecodeError.hpp"
#include "TamzilProto/GrpcStatusError.hpp"
#include "TamzilProto/PreviewGatewayClient.hpp"
#include "tamzil/v1/preview_gateway/preview_gateway.grpc.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace asio = boost::asio;
namespace v1 = tamzil::v1;
using tamzil::proto::GrpcStatusError;
using tamzil::proto::PreviewGateway;
using ClientMessage = PreviewGateway::ClientMessage;
using ServerMessage = PreviewGateway::ServerMessage;

// Runs `body` on a fresh io_context until it is done; a deadline, not a sleep.
void runWithDeadline(std::function<asio::awaitable<void>()> body) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
        guard.reset();
        io.stop();
    });
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(finished) << "the call did not end in time";
    if (failure) std::rethrow_exception(failure);
}

// A gateway on loopback, built from the generated service code: it takes the
// hello, says ready, sends one HTTP request, takes the answer and ends the stream.
class ScriptedGateway final : public v1::preview_gateway::PreviewGateway::Service {
public:
    grpc::Status Connect(grpc::ServerContext* context,
                         grpc::ServerReaderWriter<ServerMessage, ClientMessage>* stream) override {
        ClientMessage hello;
        if (!stream->Read(&hello)) return {grpc::StatusCode::INVALID_ARGUMENT, "no hello"};
        record(hello, context);
        context->AddInitialMetadata("x-gateway", "ready");
        ServerMessage ready;
        ready.mutable_ready();
        ServerMessage request;
        request.mutable_http_request()->set_session_id("s1");
        request.mutable_http_request()->set_path("/index.html");
        stream->Write(ready);
        stream->Write(request);
        ClientMessage answer;
        if (!stream->Read(&answer)) return {grpc::StatusCode::ABORTED, "no answer"};
        record(answer, context);
        return grpc::Status::OK;
    }

    std::vector<ClientMessage> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::string clientHeader() {
        std::lock_guard lock(mutex_);
        return clientHeader_;
    }

private:
    void record(const ClientMessage& message, grpc::ServerContext* context) {
        std::lock_guard lock(mutex_);
        received_.push_back(message);
        auto header = context->client_metadata().find("x-client");
        if (header != context->client_metadata().end())
            clientHeader_.assign(header->second.data(), header->second.size());
    }

    std::mutex mutex_;
    std::vector<ClientMessage> received_;
    std::string clientHeader_;
};

// A gateway that speaks raw bytes: it sends `bytes` as one message, or refuses the
// call with `refusal`, and then waits for the client to end the call.
class RawGateway final : public grpc::CallbackGenericService {
public:
    std::string bytes;
    grpc::Status refusal = grpc::Status::OK;

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        return new Reactor(*this);
    }

private:
    class Reactor final : public grpc::ServerGenericBidiReactor {
    public:
        explicit Reactor(const RawGateway& gateway) {
            if (!gateway.refusal.ok()) {
                Finish(gateway.refusal);
                return;
            }
            grpc::Slice slice(gateway.bytes.data(), gateway.bytes.size());
            out_ = grpc::ByteBuffer(&slice, 1);
            StartWrite(&out_);
            StartRead(&in_);
        }
        void OnReadDone(bool ok) override {
            if (ok) StartRead(&in_);
            else Finish(grpc::Status::OK);
        }
        void OnDone() override { delete this; }

    private:
        grpc::ByteBuffer out_;
        grpc::ByteBuffer in_;
    };
};

class LoopbackServer {
public:
    explicit LoopbackServer(grpc::Service& service) { start([&](grpc::ServerBuilder& b) { b.RegisterService(&service); }); }
    explicit LoopbackServer(grpc::CallbackGenericService& service) {
        start([&](grpc::ServerBuilder& b) { b.RegisterCallbackGenericService(&service); });
    }
    ~LoopbackServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

    PreviewGateway::Client client() const {
        return PreviewGateway::Client::wrapping(grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), PreviewGateway::channelArguments()));
    }

private:
    void start(const std::function<void(grpc::ServerBuilder&)>& registerService) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        registerService(builder);
        server_ = builder.BuildAndStart();
        if (!server_ || port_ == 0) throw std::runtime_error("no loopback gRPC server");
    }

    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

ClientMessage hello(const std::string& user) {
    ClientMessage message;
    message.mutable_hello()->set_user_id(user);
    message.mutable_hello()->set_device_id("d");
    return message;
}

// Writes the hello, then keeps the request side open as the host does.
PreviewGateway::RequestProducer helloThenWait(std::shared_ptr<std::optional<PreviewGateway::RequestWriter>> slot,
                                              std::shared_ptr<bool> cancelled) {
    return [slot, cancelled](PreviewGateway::RequestWriter writer) -> asio::awaitable<void> {
        if (slot) *slot = writer;
        co_await writer.write(hello("u"));
        asio::steady_timer longWait(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
            co_await longWait.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            *cancelled = true;
            throw;
        }
    };
}

const PreviewGateway::RequestProducer writeNothing = [](PreviewGateway::RequestWriter) -> asio::awaitable<void> {
    co_return;
};

asio::awaitable<void> readAll(PreviewGateway::StreamingResponse& response) {
    for (;;) {
        const auto message = co_await response.next();
        if (!message) co_return;
    }
}

template <class Failure>
Failure failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const Failure& failure) {
        return failure;
    }
    throw std::runtime_error("expected a failure");
}

TEST(PreviewGatewayClient, DescribesOneBidirectionalMethod) {
    ASSERT_EQ(PreviewGateway::Method::descriptors.size(), 1u);
    const auto& connect = PreviewGateway::Method::descriptors[0];
    EXPECT_EQ(connect, PreviewGateway::Method::Connect::descriptor);
    EXPECT_EQ(connect.service, PreviewGateway::descriptor);
    EXPECT_EQ(connect.kind, tamzil::proto::GrpcMethodKind::bidirectionalStreaming);
    EXPECT_EQ(connect.fullyQualifiedMethod(), "tamzil.v1.preview_gateway.PreviewGateway/Connect");
    EXPECT_EQ(connect.path(), "/tamzil.v1.preview_gateway.PreviewGateway/Connect");
    EXPECT_EQ(PreviewGateway::descriptor.fullyQualifiedService,
              v1::preview_gateway::PreviewGateway::service_full_name());
}

TEST(PreviewGatewayClient, ExchangesMessagesBothWaysAndReturnsTheHandlersResult) {
    ScriptedGateway gateway;
    LoopbackServer server(gateway);
    const auto client = server.client();
    auto writer = std::make_shared<std::optional<PreviewGateway::RequestWriter>>();
    auto producerCancelled = std::make_shared<bool>(false);

    struct Seen {
        PreviewGateway::Metadata metadata;
        std::vector<ServerMessage> messages;
    };
    // Answers the HTTP request from the handler through the producer's writer, as the host does.
    const auto handler = [writer](PreviewGateway::StreamingResponse& response) -> asio::awaitable<Seen> {
        Seen result;
        result.metadata = co_await response.accepted();
        while (auto message = co_await response.next()) {
            if (message->has_http_request()) {
                ClientMessage answer;
                answer.mutable_http_response()->set_session_id(message->http_request().session_id());
                answer.mutable_http_response()->mutable_response()->set_status(200);
                co_await writer->value().write(answer);
            }
            result.messages.push_back(std::move(*message));
        }
        co_return result;
    };
    const auto producer = helloThenWait(writer, producerCancelled);
    const PreviewGateway::Metadata metadata{{"x-client", "host"}};
    const auto late = hello("late");
    Seen seen;
    std::optional<grpc::StatusCode> lateWrite;
    runWithDeadline([&]() -> asio::awaitable<void> {
        seen = co_await client.connect(metadata, PreviewGateway::CallOptions::host(), producer, handler);
        try {
            co_await writer->value().write(late);
        } catch (const GrpcStatusError& error) {
            lateWrite = error.code();
        }
        writer->reset();  // its channels belong to this io_context
    });

    EXPECT_NE(std::find(seen.metadata.begin(), seen.metadata.end(), std::pair<std::string, std::string>{"x-gateway", "ready"}),
              seen.metadata.end());
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_TRUE(seen.messages[0].has_ready());
    EXPECT_EQ(seen.messages[1].http_request().path(), "/index.html");

    const auto received = gateway.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].hello().user_id(), "u");
    EXPECT_EQ(received[1].http_response().session_id(), "s1");
    EXPECT_EQ(received[1].http_response().response().status(), 200u);
    EXPECT_EQ(gateway.clientHeader(), "host");
    // The stream ended while the producer still waited: ending the call cancelled it.
    EXPECT_TRUE(*producerCancelled);
    // A writer kept past the call refuses to write.
    EXPECT_EQ(lateWrite, grpc::StatusCode::FAILED_PRECONDITION);
}

TEST(PreviewGatewayClient, AServerMessageThatDoesNotDecodeEndsTheCallWithInvalidArgument) {
    RawGateway gateway;
    gateway.bytes = "\x12\x05\x0A";  // http_request whose length runs past the end
    LoopbackServer server(gateway);
    const auto client = server.client();
    const auto producer = helloThenWait(nullptr, std::make_shared<bool>());
    const auto error = failureOf<GrpcStatusError>([&] {
        runWithDeadline([&]() -> asio::awaitable<void> {
            co_await client.connect(PreviewGateway::Metadata{}, PreviewGateway::CallOptions::host(), producer, readAll);
        });
    });
    EXPECT_EQ(error.code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(error.message().find("tamzil.v1.preview_gateway.ServerMessage"), std::string::npos);
    ASSERT_TRUE(error.cause());
    const auto cause = failureOf<tamzil::proto::DecodeError>([&] { std::rethrow_exception(error.cause()); });
    EXPECT_EQ(cause.failure(), tamzil::proto::DecodeFailure::truncated);
}

TEST(PreviewGatewayClient, OtherFailuresReachTheCallerUnchanged) {
    RawGateway gateway;
    gateway.refusal = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours");
    LoopbackServer server(gateway);
    const auto client = server.client();

    const auto waitForAcceptance = [](PreviewGateway::StreamingResponse& response) -> asio::awaitable<void> {
        co_await response.accepted();
    };
    const auto refused = failureOf<GrpcStatusError>([&] {
        runWithDeadline([&]() -> asio::awaitable<void> {
            co_await client.connect(PreviewGateway::Metadata{}, PreviewGateway::CallOptions::host(), writeNothing,
                                    waitForAcceptance);
        });
    });
    EXPECT_EQ(refused.code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(refused.message(), "not yours");

    // A gateway that accepts: its own refusal must not race the stub's own checks.
    RawGateway openGateway;
    LoopbackServer openServer(openGateway);
    const auto openClient = openServer.client();

    auto options = PreviewGateway::CallOptions::host();
    options.maxRequestMessageBytes = 8;
    const PreviewGateway::RequestProducer writeLongHello = [](PreviewGateway::RequestWriter writer) -> asio::awaitable<void> {
        co_await writer.write(hello("a user id longer than eight bytes"));
    };
    const auto tooLarge = failureOf<GrpcStatusError>([&] {
        runWithDeadline([&]() -> asio::awaitable<void> {
            co_await openClient.connect(PreviewGateway::Metadata{}, options, writeLongHello, readAll);
        });
    });
    EXPECT_EQ(tooLarge.code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

    const auto giveUp = [](PreviewGateway::StreamingResponse&) -> asio::awaitable<int> {
        throw std::logic_error("handler gave up");
        co_return 0;
    };
    const auto thrown = failureOf<std::logic_error>([&] {
        runWithDeadline([&]() -> asio::awaitable<void> {
            co_await openClient.connect(PreviewGateway::Metadata{}, PreviewGateway::CallOptions::host(), writeNothing,
                                        giveUp);
        });
    });
    EXPECT_STREQ(thrown.what(), "handler gave up");
}

}  // namespace
