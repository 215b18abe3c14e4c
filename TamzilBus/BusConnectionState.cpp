#include "TamzilBus/BusConnectionState.hpp"

#include <cstdio>

namespace tamzil::bus {
namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string BusConnectionState::text() const {
    switch (kind_) {
        case Kind::idle: return "idle";
        case Kind::connecting: return "connecting";
        case Kind::connected: return "connected";
        case Kind::disconnected: return "disconnected";
        case Kind::failed: return "failed(" + quoted(reason_) + ")";
    }
    return {};
}

}  // namespace tamzil::bus
