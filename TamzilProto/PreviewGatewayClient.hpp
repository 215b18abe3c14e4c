#pragma once

#include "TamzilProto/PreviewGateway.hpp"

#include <grpcpp/impl/codegen/channel_interface.h>

#include <memory>

namespace tamzil::proto {

// Performs Connect calls through a gRPC channel. It holds nothing but the channel:
// copies may be used from several tasks at once, each call on its own stream.
class PreviewGateway::Client final : public PreviewGateway::ClientProtocol {
public:
    static Client wrapping(std::shared_ptr<grpc::ChannelInterface> client) { return Client(std::move(client)); }

    explicit Client(std::shared_ptr<grpc::ChannelInterface> client) : client_(std::move(client)) {}

    const std::shared_ptr<grpc::ChannelInterface>& client() const { return client_; }

protected:
    // A message that will not encode, or a received one that will not decode, ends
    // the call with INVALID_ARGUMENT (grpc++ itself would say INTERNAL).
    boost::asio::awaitable<void> performConnect(StreamingRequest request, Serializer serializer,
                                                Deserializer deserializer, CallOptions options,
                                                ResponseHandler onResponse) const override;

private:
    std::shared_ptr<grpc::ChannelInterface> client_;
};

}  // namespace tamzil::proto
