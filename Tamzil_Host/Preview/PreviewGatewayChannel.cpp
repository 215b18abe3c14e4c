// Builds the gateway channel: system roots plus an optional extra anchor, keep-alive pings, 64 MiB messages.
#include "Tamzil_Host/Preview/PreviewGatewayChannel.hpp"

#include "Platform/Http/SystemTrustRoots.hpp"
#include "TamzilProto/PreviewGateway.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace tamzil::host {

grpc::ChannelArguments PreviewGatewayChannel::arguments() {
    auto arguments = proto::PreviewGateway::channelArguments();
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepAliveTime.count()));
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepAliveTimeout.count()));
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Each attempt starts from a new connection, not from a pooled one still backing off.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return arguments;
}

const std::string& PreviewGatewayChannel::systemRootsPem() { return platform::SystemTrustRoots::shared().pem(); }

std::shared_ptr<grpc::Channel> PreviewGatewayChannel::make(const PreviewGatewayAddress& address,
                                                           const std::string& extraAnchorPem) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = systemRootsPem();
    if (!extraAnchorPem.empty()) tls.pem_root_certs += "\n" + extraAnchorPem;
    const auto target = address.host + ":" + std::to_string(address.port);
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), arguments());
}

}  // namespace tamzil::host
