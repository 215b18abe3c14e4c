// The preview benchmarks' floor: a bare grpc++ peer on the gateway protocol, with no host in between,
// connected to its own loopback gateway over the same TLS, channel settings and message sizes.
#pragma once

#include "Tamzil_Host/Preview/PreviewGatewayChannel.hpp"
#include "Tamzil_Host/Preview/PreviewGatewaySettings.hpp"
#include "bench/support/PreviewBenchGateway.hpp"

#include <grpcpp/client_context.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::bench {

class PreviewBenchFloor {
public:
    using ClientMessage = testing::PreviewTestGateway::ClientMessage;
    using ServerMessage = testing::PreviewTestGateway::ServerMessage;
    using Stream = grpc::ClientReaderWriter<ClientMessage, ServerMessage>;
    // Answers one request by writing its messages on the stream, as a minimal server would.
    using Answerer = std::function<void(const tamzil::v1::preview::PreviewRequest&, Stream&)>;

    // The largest chunk, as the host sends them.
    static constexpr std::size_t chunkBytes = 512 * 1024;

    explicit PreviewBenchFloor(Answerer answerer) : answerer_(std::move(answerer)) {
        const auto address = host::PreviewGatewaySettings::parse(gateway_.address());
        if (!address) throw std::runtime_error("no gateway address");
        stub_ = tamzil::v1::preview_gateway::PreviewGateway::NewStub(
            host::PreviewGatewayChannel::make(*address, gateway_.authorityPem()));
        stream_ = stub_->Connect(&context_);
        ClientMessage hello;
        hello.mutable_hello()->set_user_id("bench-user");
        hello.mutable_hello()->set_device_id("bench-floor");
        if (!stream_->Write(hello)) throw std::runtime_error("the floor's stream did not open");
        if (!gateway_.waitFor([](const auto& m) { return !m.empty() && m.back().has_hello(); }))
            throw std::runtime_error("no hello from the floor");
        reader_ = std::thread([this] { serve(); });
        ServerMessage ready;
        ready.mutable_ready();
        gateway_.send(ready);
        gateway_.clearReceived();
        gateway_.dropChunkBytes();
    }
    ~PreviewBenchFloor() {
        context_.TryCancel();
        reader_.join();
        stream_->Finish();
    }

    PreviewBenchAnswer exchange(ServerMessage request, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return previewBenchExchange(gateway_, std::move(request), limit);
    }

    // A whole answer in one message.
    static void writeWhole(Stream& stream, const std::string& sessionId, unsigned status, std::string body) {
        ClientMessage message;
        auto& wrapped = *message.mutable_http_response();
        wrapped.set_session_id(sessionId);
        auto& response = *wrapped.mutable_response();
        response.set_status(status);
        response.add_header_lines("content-type: application/octet-stream");
        response.set_body(std::move(body));
        stream.Write(message);
    }
    // A streamed answer's head; its chunks follow with writeChunk.
    static void writeHead(Stream& stream, const std::string& sessionId, unsigned status,
                          const std::vector<std::string>& lines) {
        ClientMessage message;
        auto& wrapped = *message.mutable_http_response();
        wrapped.set_session_id(sessionId);
        auto& response = *wrapped.mutable_response();
        response.set_status(status);
        for (const auto& line : lines) response.add_header_lines(line);
        response.set_streaming(true);
        stream.Write(message);
    }
    // `message` is reused from chunk to chunk (its data keeps its room); its data is set by the caller.
    static void writeChunk(Stream& stream, ClientMessage& message, const std::string& sessionId, bool end) {
        auto& chunk = *message.mutable_http_body_chunk();
        chunk.set_session_id(sessionId);
        chunk.set_end_of_stream(end);
        stream.Write(message);
    }
private:
    void serve() {
        ServerMessage message;
        while (stream_->Read(&message))
            if (message.has_http_request()) answerer_(message.http_request(), *stream_);
    }

    testing::PreviewTestGateway gateway_;
    Answerer answerer_;
    std::unique_ptr<tamzil::v1::preview_gateway::PreviewGateway::Stub> stub_;
    grpc::ClientContext context_;
    std::unique_ptr<Stream> stream_;
    std::thread reader_;
};

}  // namespace tamzil::bench
