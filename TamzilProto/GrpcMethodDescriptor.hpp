#pragma once

#include <string>
#include <string_view>

namespace tamzil::proto {

struct GrpcServiceDescriptor {
    std::string_view fullyQualifiedService;

    friend constexpr bool operator==(const GrpcServiceDescriptor&, const GrpcServiceDescriptor&) = default;
};

enum class GrpcMethodKind { unary, clientStreaming, serverStreaming, bidirectionalStreaming };

struct GrpcMethodDescriptor {
    GrpcServiceDescriptor service;
    std::string_view method;
    GrpcMethodKind kind;

    // "<service>/<method>"
    std::string fullyQualifiedMethod() const {
        return std::string(service.fullyQualifiedService) + "/" + std::string(method);
    }
    // The call's path on the wire: "/<service>/<method>".
    std::string path() const { return "/" + fullyQualifiedMethod(); }

    friend constexpr bool operator==(const GrpcMethodDescriptor&, const GrpcMethodDescriptor&) = default;
};

}  // namespace tamzil::proto
