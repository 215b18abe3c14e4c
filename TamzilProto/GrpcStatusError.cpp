#include "TamzilProto/GrpcStatusError.hpp"

namespace tamzil::proto {

std::string_view toString(grpc::StatusCode code) {
    switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
    }
}

GrpcStatusError::GrpcStatusError(grpc::StatusCode code, std::string message, std::exception_ptr cause)
    : code_(code), message_(std::move(message)), cause_(std::move(cause)) {
    description_ = std::string(toString(code_)) + ": " + message_;
    if (!cause_) return;
    try {
        std::rethrow_exception(cause_);
    } catch (const std::exception& error) {
        description_ += ": " + std::string(error.what());
    } catch (...) {
        // A cause without a text: it stays attached all the same.
    }
}

GrpcStatusError::GrpcStatusError(const grpc::Status& status)
    : GrpcStatusError(status.error_code(), status.error_message()) {}

}  // namespace tamzil::proto
