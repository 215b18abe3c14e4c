#pragma once

#include <string>

namespace tamzil::bus {

// The state of the one bus connection; a failed state carries its reason.
class BusConnectionState {
public:
    enum class Kind { idle, connecting, connected, disconnected, failed };

    static BusConnectionState idle() { return BusConnectionState(Kind::idle, {}); }
    static BusConnectionState connecting() { return BusConnectionState(Kind::connecting, {}); }
    static BusConnectionState connected() { return BusConnectionState(Kind::connected, {}); }
    static BusConnectionState disconnected() { return BusConnectionState(Kind::disconnected, {}); }
    static BusConnectionState failed(std::string reason) { return BusConnectionState(Kind::failed, std::move(reason)); }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }

    // "idle", "connecting", ...; a failed state reads failed("<escaped reason>").
    std::string text() const;

    friend bool operator==(const BusConnectionState&, const BusConnectionState&) = default;

private:
    BusConnectionState(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::string reason_;
};

}  // namespace tamzil::bus
