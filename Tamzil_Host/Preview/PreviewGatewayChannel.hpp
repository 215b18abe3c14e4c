// The gRPC channel of one connection attempt to the preview gateway: TLS, keep-alive and message limits.
#pragma once

#include "Tamzil_Host/Preview/PreviewGatewaySettings.hpp"

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>

namespace tamzil::host {

class PreviewGatewayChannel {
public:
    static constexpr std::chrono::milliseconds keepAliveTime{30'000};
    static constexpr std::chrono::milliseconds keepAliveTimeout{10'000};

    PreviewGatewayChannel() = delete;

    // A fresh channel (no subchannel shared with earlier attempts) verifying the
    // gateway against the system's roots and the extra anchor, if any. Made on the
    // stream's loop, in its order: the roots come from memory, read once at the start.
    static std::shared_ptr<grpc::Channel> make(const PreviewGatewayAddress& address, const std::string& extraAnchorPem);
    static grpc::ChannelArguments arguments();
    // The system's trust roots as PEM (SystemTrustRoots: OpenSSL's default locations).
    static const std::string& systemRootsPem();
};

}  // namespace tamzil::host
