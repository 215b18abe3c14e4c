#include "TamzilBus/BusError.hpp"

#include <utility>

namespace tamzil::bus {
namespace {

constexpr std::string_view notFoundText = "We couldn't find what you were looking for.";
constexpr std::string_view permissionText = "You don't have permission to do that.";
constexpr std::string_view timeoutText = "This is taking longer than expected. Please try again.";
constexpr std::string_view tooLargeText = "That's too large to process.";
constexpr std::string_view unreachableText = "Can't reach the server. Check your connection and try again.";
constexpr std::string_view genericText = "Something went wrong. Please try again.";

std::string describe(BusError::Kind kind, const std::string& detail, BusErrorCode code) {
    switch (kind) {
        case BusError::Kind::invalidSubject: return "invalid subject: " + detail;
        case BusError::Kind::application: return std::string(wireString(code)) + ": " + detail;
        case BusError::Kind::transport: return "transport: " + detail;
        case BusError::Kind::notConnected: return "bus not connected";
        case BusError::Kind::timeout: return "request timed out";
        case BusError::Kind::noResponders: return "no responders for subject";
    }
    return {};
}

std::string_view userMessageFor(BusErrorCode code) {
    switch (code) {
        case BusErrorCode::notFound: return notFoundText;
        case BusErrorCode::permission: return permissionText;
        case BusErrorCode::timeout: return timeoutText;
        case BusErrorCode::payloadTooLarge: return tooLargeText;
        case BusErrorCode::unavailable: return unreachableText;
        case BusErrorCode::invalidArgument:
        case BusErrorCode::conflict:
        case BusErrorCode::internalError:
        case BusErrorCode::unsupported:
        case BusErrorCode::cancelled: return genericText;
    }
    return genericText;
}

}  // namespace

BusError::BusError(Kind kind, std::string detail, BusErrorCode code, int natsStatus)
    : kind_(kind), detail_(std::move(detail)), code_(code), natsStatus_(natsStatus),
      description_(describe(kind_, detail_, code_)) {}

BusError BusError::invalidSubject(std::string subject) {
    return BusError(Kind::invalidSubject, std::move(subject), BusErrorCode::internalError, 0);
}
BusError BusError::application(std::string message, BusErrorCode code) {
    return BusError(Kind::application, std::move(message), code, 0);
}
BusError BusError::transport(std::string errorText, int natsStatus) {
    return BusError(Kind::transport, std::move(errorText), BusErrorCode::internalError, natsStatus);
}
BusError BusError::notConnected() { return BusError(Kind::notConnected, {}, BusErrorCode::internalError, 0); }
BusError BusError::timeout() { return BusError(Kind::timeout, {}, BusErrorCode::internalError, 0); }
BusError BusError::noResponders() { return BusError(Kind::noResponders, {}, BusErrorCode::internalError, 0); }

std::string_view BusError::userMessage() const {
    switch (kind_) {
        case Kind::application: return userMessageFor(code_);
        case Kind::transport:
        case Kind::notConnected:
        case Kind::noResponders: return unreachableText;
        case Kind::timeout: return timeoutText;
        case Kind::invalidSubject: return genericText;
    }
    return genericText;
}

}  // namespace tamzil::bus
