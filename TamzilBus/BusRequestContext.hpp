#pragma once

#include "TamzilBus/BusClientType.hpp"
#include "TamzilBus/BusLane.hpp"
#include "TamzilBus/BusMessage.hpp"

#include <map>
#include <optional>
#include <string>

namespace tamzil::bus {

// What the RPC server knows of one request: set once when the request arrives.
struct BusRequestContext {
    // The name the call was made with, e.g. "fs.read".
    std::string event;
    BusLane lane = BusLane::client;
    // "X-From-Device" as received (an empty value stays empty).
    std::optional<std::string> fromDevice;
    std::optional<BusClientType> fromClientType;
    // "X-Stream-Subject" as received; unchecked here.
    std::optional<std::string> streamSubject;
    // The request's subjects and headers. Its payload is moved to the handler's
    // argument rather than copied, so here it is empty.
    BusMessage message;

    // base "." the sending device, or "" when the request names no sending device.
    std::string senderScopedKey(const std::string& base) const {
        if (!fromDevice || fromDevice->empty()) return {};
        return base + "." + *fromDevice;
    }
};

// A handler's answer: payload bytes and headers (name to one value).
struct BusRpcReply {
    std::string payload;
    std::map<std::string, std::string> headers;
};

}  // namespace tamzil::bus
