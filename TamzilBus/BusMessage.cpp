#include "TamzilBus/BusMessage.hpp"

#include "TamzilBus/BusHeader.hpp"

namespace tamzil::bus {

std::optional<std::string> BusMessage::header(std::string_view name) const {
    if (!natsHeaders || !BusHeader::isValidName(name)) return std::nullopt;
    const auto found = natsHeaders->find(name);
    if (found == natsHeaders->end() || found->second.empty()) return std::nullopt;
    return found->second.front();
}

std::optional<BusError> BusMessage::remoteError() const {
    const auto message = header(BusHeader::error);
    if (!message || message->empty()) return std::nullopt;
    const auto wire = header(BusHeader::errorCode);
    const auto code = wire ? busErrorCodeFromWire(*wire) : std::nullopt;
    return BusError::application(*message, code.value_or(BusErrorCode::internalError));
}

}  // namespace tamzil::bus
