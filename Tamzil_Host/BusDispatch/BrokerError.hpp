// The error service handlers throw to fail a bus request with a chosen text and wire code.
#pragma once

#include "TamzilBus/BusErrorCode.hpp"

#include <exception>
#include <string>

namespace tamzil::host {

class BrokerError : public std::exception {
public:
    enum class Kind { application, timeout, cancelled };

    static BrokerError application(std::string message, bus::BusErrorCode code);
    static BrokerError timeout();
    static BrokerError cancelled();

    Kind kind() const { return kind_; }
    // The application message; empty for the other kinds.
    const std::string& message() const { return message_; }
    // The wire code of an application error; timeout and cancelled for the other kinds.
    bus::BusErrorCode code() const { return code_; }

    // The message, "Timed out" or "Request was cancelled".
    const char* what() const noexcept override;

private:
    BrokerError(Kind kind, std::string message, bus::BusErrorCode code)
        : kind_(kind), message_(std::move(message)), code_(code) {}

    Kind kind_;
    std::string message_;
    bus::BusErrorCode code_;
};

}  // namespace tamzil::host
