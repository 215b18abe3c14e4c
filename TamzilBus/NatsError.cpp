#include "TamzilBus/NatsError.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace tamzil::bus {
namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace

NatsError NatsError::fromStatus(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    natsStatus lastStatus = NATS_OK;
    const char* detail = nats_GetLastError(&lastStatus);
    if (detail != nullptr && *detail != '\0' && lastStatus == status && text != detail) text += ": " + std::string(detail);
    return NatsError(status, std::move(text));
}

bool NatsError::isAuthorization() const {
    if (status_ == NATS_CONNECTION_AUTH_FAILED) return true;
    // The server's other credential refusals arrive as plain -ERR texts.
    constexpr std::array<std::string_view, 4> refusals = {
        "authorization violation", "authentication expired", "authentication revoked", "authentication timeout"};
    const std::string text = lowered(text_);
    return std::any_of(refusals.begin(), refusals.end(),
                       [&](std::string_view refusal) { return text.find(refusal) != std::string::npos; });
}

bool NatsError::isClosedConnection() const {
    // libnats has no separate invalid-connection status; a connection that lost
    // its server without reconnecting reports itself disconnected or stale.
    return status_ == NATS_CONNECTION_CLOSED || status_ == NATS_CONNECTION_DISCONNECTED ||
           status_ == NATS_STALE_CONNECTION;
}

}  // namespace tamzil::bus
