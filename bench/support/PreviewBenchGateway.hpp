// The host's preview stream connected to the tests' grpc++ gateway on loopback over TLS,
// asked one request at a time (the preview and install download benchmarks).
#pragma once

#include "Tamzil_Host/Preview/PreviewService.hpp"
#include "tests/Tamzil_Host/Preview/PreviewTestGateway.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::bench {

struct PreviewBenchAnswer {
    std::uint32_t status = 0;
    std::size_t bodyBytes = 0;
};

// Sends one `http_request` on the gateway's current stream and waits for its whole answer: a
// plain response or the last chunk.
inline PreviewBenchAnswer previewBenchExchange(testing::PreviewTestGateway& gateway,
                                               testing::PreviewTestGateway::ServerMessage request,
                                               std::chrono::seconds limit) {
    gateway.send(std::move(request));
    PreviewBenchAnswer answer;
    const bool ended = gateway.waitFor(
        [&](const std::vector<testing::PreviewTestGateway::ClientMessage>& messages) {
            if (messages.empty()) return false;
            const auto& last = messages.back();
            if (!(last.has_http_response() && !last.http_response().response().streaming()) &&
                !(last.has_http_body_chunk() && last.http_body_chunk().end_of_stream()))
                return false;
            for (const auto& m : messages) {
                if (m.has_http_response()) answer.status = m.http_response().response().status();
                answer.bodyBytes += m.has_http_response() ? m.http_response().response().body().size()
                                                          : m.http_body_chunk().data().size();
            }
            answer.bodyBytes += gateway.droppedChunkBytes();
            return true;
        },
        limit);
    gateway.clearReceived();
    if (!ended) throw std::runtime_error("no answer through the gateway");
    return answer;
}

class PreviewBenchGateway {
public:
    using ServerMessage = testing::PreviewTestGateway::ServerMessage;
    using ClientMessage = testing::PreviewTestGateway::ClientMessage;
    using Answer = PreviewBenchAnswer;

    // Starts the stream and waits until the gateway has called it ready.
    PreviewBenchGateway(boost::asio::any_io_executor executor, std::shared_ptr<host::PreviewLocalProxy> proxy,
                        host::PreviewSessionCache& sessions) {
        host::PreviewService::Dependencies d;
        d.executor = std::move(executor);
        d.signedInUser = [] { return std::optional<std::string>("bench-user"); };
        d.deviceToken = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return "bench-token"; };
        d.hostDeviceId = "bench-host";
        d.gatewayAddress = gateway_.address();
        d.extraTrustAnchorPem = gateway_.authorityPem();
        d.proxy = std::move(proxy);
        d.sessions = &sessions;
        d.print = [](const std::string&) {};
        d.systemLog = [](const std::string&) {};
        service_ = host::PreviewService::create(std::move(d));
        service_->start();
        if (!gateway_.waitFor([](const auto& m) { return !m.empty() && m.back().has_hello(); }))
            throw std::runtime_error("no hello from the host");
        ServerMessage ready;
        ready.mutable_ready();
        gateway_.send(ready);
        gateway_.clearReceived();
        gateway_.dropChunkBytes();
    }
    // The owner settles its executor afterwards.
    ~PreviewBenchGateway() { service_->stop(); }

    // Sends one `http_request` and waits for its whole answer.
    Answer exchange(ServerMessage request, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return previewBenchExchange(gateway_, std::move(request), limit);
    }

private:
    testing::PreviewTestGateway gateway_;
    std::shared_ptr<host::PreviewService> service_;
};

}  // namespace tamzil::bench
