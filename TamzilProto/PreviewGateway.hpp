#pragma once

#include "TamzilProto/GrpcMethodDescriptor.hpp"
#include "tamzil/v1/preview_gateway/preview_gateway.pb.h"

#include <boost/asio/awaitable.hpp>
#include <grpc/impl/codegen/compression_types.h>
#include <grpcpp/support/channel_arguments.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamzil::proto {

// The client side of the preview gateway's one gRPC service: its descriptors, the
// types of a Connect call, and (in PreviewGatewayClient.hpp) the client.
struct PreviewGateway {
    using ClientMessage = tamzil::v1::preview_gateway::ClientMessage;
    using ServerMessage = tamzil::v1::preview_gateway::ServerMessage;

    static constexpr GrpcServiceDescriptor descriptor{"tamzil.v1.preview_gateway.PreviewGateway"};

    struct Method {
        struct Connect {
            static constexpr GrpcMethodDescriptor descriptor{
                GrpcServiceDescriptor{"tamzil.v1.preview_gateway.PreviewGateway"}, "Connect",
                GrpcMethodKind::bidirectionalStreaming};
        };
        static constexpr std::array<GrpcMethodDescriptor, 1> descriptors{Connect::descriptor};
    };

    // The largest gateway message the host sends or accepts.
    static constexpr std::size_t maxMessageBytes = 67'108'864;

    using Metadata = std::vector<std::pair<std::string, std::string>>;

    // Writes the messages of the request stream. Copies share one stream and may be
    // handed to other tasks; writes queue up and go out one at a time, in order.
    // No copy may outlive the execution context the call ran on.
    class RequestWriter {
    public:
        class Sink {
        public:
            virtual ~Sink() = default;
            virtual boost::asio::awaitable<void> write(const ClientMessage& message) = 0;
        };

        explicit RequestWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

        // Returns once the message is handed to the transport; throws
        // GrpcStatusError when the call has failed or its request side is closed.
        boost::asio::awaitable<void> write(const ClientMessage& message) const { return sink_->write(message); }

    private:
        std::shared_ptr<Sink> sink_;
    };

    // Writes the request stream; the stream ends when it returns.
    using RequestProducer = std::function<boost::asio::awaitable<void>(RequestWriter)>;

    struct StreamingRequest {
        Metadata metadata;
        RequestProducer producer;
    };

    // What the response handler reads: the server's acceptance and its messages.
    class StreamingResponse {
    public:
        class Source {
        public:
            virtual ~Source() = default;
            virtual boost::asio::awaitable<Metadata> accepted() = 0;
            virtual boost::asio::awaitable<std::optional<ServerMessage>> next() = 0;
        };

        explicit StreamingResponse(std::shared_ptr<Source> source) : source_(std::move(source)) {}
        StreamingResponse(const StreamingResponse&) = delete;
        StreamingResponse& operator=(const StreamingResponse&) = delete;

        // The server's initial metadata once it accepts the call; throws
        // GrpcStatusError when it refuses it.
        boost::asio::awaitable<Metadata> accepted() { return source_->accepted(); }
        // The next message in arrival order; none once the server has ended the
        // stream with OK. Throws GrpcStatusError when the call fails.
        boost::asio::awaitable<std::optional<ServerMessage>> next() { return source_->next(); }

    private:
        std::shared_ptr<Source> source_;
    };

    // Turn one message into the bytes of one gRPC message (into a string whose room may be
    // reused) and back; both may throw.
    using Serializer = std::function<void(const ClientMessage&, std::string& into)>;
    using Deserializer = std::function<ServerMessage(std::string_view)>;

    static Serializer binarySerializer();
    // Decodes through decodeInto's rules (MessageDecoding.hpp).
    static Deserializer binaryDeserializer();

    // Per-call options, passed to the gRPC client unchanged.
    struct CallOptions {
        std::optional<std::chrono::milliseconds> timeout;
        bool waitForReady = false;
        std::optional<std::size_t> maxRequestMessageBytes;
        std::optional<std::size_t> maxResponseMessageBytes;
        std::optional<grpc_compression_algorithm> compression;

        // The host's calls: both message limits at maxMessageBytes, nothing else set.
        static CallOptions host();
    };

    // grpc++ bounds received messages per channel, not per call: a channel for the
    // gateway needs at least these arguments for the per-call limits to matter.
    static grpc::ChannelArguments channelArguments();

    class ClientProtocol;
    class Client;
};

class PreviewGateway::ClientProtocol {
public:
    using ResponseHandler = std::function<boost::asio::awaitable<void>(StreamingResponse&)>;

    template <class Handler>
    using HandlerResult = typename std::invoke_result_t<Handler&, StreamingResponse&>::value_type;

    virtual ~ClientProtocol() = default;

    // Opens one Connect call and runs the request's producer and `onResponse` at
    // the same time. The call ends when `onResponse` returns: a producer still
    // running then is cancelled. Returns what `onResponse` returned, or fails with
    // the call's error or what the producer or the handler threw.
    template <class Handler>
    boost::asio::awaitable<HandlerResult<Handler>> connect(StreamingRequest request, Serializer serializer,
                                                           Deserializer deserializer, CallOptions options,
                                                           Handler onResponse) const {
        using Result = HandlerResult<Handler>;
        if constexpr (std::is_void_v<Result>) {
            co_await performConnect(std::move(request), std::move(serializer), std::move(deserializer),
                                    std::move(options), ResponseHandler(std::move(onResponse)));
        } else {
            std::optional<Result> result;
            co_await performConnect(std::move(request), std::move(serializer), std::move(deserializer),
                                    std::move(options),
                                    [&result, &onResponse](StreamingResponse& response) -> boost::asio::awaitable<void> {
                                        result.emplace(co_await onResponse(response));
                                    });
            co_return std::move(*result);
        }
    }

    // With the binary coding of ClientMessage and ServerMessage.
    template <class Handler>
    boost::asio::awaitable<HandlerResult<Handler>> connect(StreamingRequest request, CallOptions options,
                                                           Handler onResponse) const {
        return connect(std::move(request), binarySerializer(), binaryDeserializer(), std::move(options),
                       std::move(onResponse));
    }

    template <class Handler>
    boost::asio::awaitable<HandlerResult<Handler>> connect(Metadata metadata, CallOptions options,
                                                           RequestProducer producer, Handler onResponse) const {
        return connect(StreamingRequest{std::move(metadata), std::move(producer)}, std::move(options),
                       std::move(onResponse));
    }

protected:
    virtual boost::asio::awaitable<void> performConnect(StreamingRequest request, Serializer serializer,
                                                        Deserializer deserializer, CallOptions options,
                                                        ResponseHandler onResponse) const = 0;
};

}  // namespace tamzil::proto
