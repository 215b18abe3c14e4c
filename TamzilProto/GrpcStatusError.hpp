#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <string>
#include <string_view>

namespace tamzil::proto {

std::string_view toString(grpc::StatusCode code);

// A gRPC call that ended with a status other than OK, or that the client stub
// ended itself (a message that would not encode or decode, a size limit).
class GrpcStatusError : public std::exception {
public:
    GrpcStatusError(grpc::StatusCode code, std::string message, std::exception_ptr cause = nullptr);
    explicit GrpcStatusError(const grpc::Status& status);

    grpc::StatusCode code() const { return code_; }
    const std::string& message() const { return message_; }
    // The failure behind the status, such as the DecodeError of a bad message.
    std::exception_ptr cause() const { return cause_; }

    const char* what() const noexcept override { return description_.c_str(); }

private:
    grpc::StatusCode code_;
    std::string message_;
    std::exception_ptr cause_;
    std::string description_;
};

}  // namespace tamzil::proto
