#pragma once

#include "TamzilBus/BusErrorCode.hpp"

#include <exception>
#include <string>

namespace tamzil::bus {

// The error type of the bus layer. what() gives the technical description
// (logs and error replies); userMessage() the sentence shown to a person.
class BusError : public std::exception {
public:
    enum class Kind { invalidSubject, application, transport, notConnected, timeout, noResponders };

    static BusError invalidSubject(std::string subject);
    static BusError application(std::string message, BusErrorCode code);
    // A failure of the NATS client or the network, carried as its text and,
    // when it came from the NATS client, its status number.
    static BusError transport(std::string errorText, int natsStatus = 0);
    static BusError notConnected();
    static BusError timeout();
    static BusError noResponders();

    Kind kind() const { return kind_; }
    // The refused subject, the application message or the transport error text.
    const std::string& detail() const { return detail_; }
    // The wire code of an application error; internalError for every other kind.
    BusErrorCode code() const { return code_; }
    int natsStatus() const { return natsStatus_; }

    const std::string& description() const { return description_; }
    std::string_view userMessage() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const BusError& a, const BusError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.code_ == b.code_ && a.natsStatus_ == b.natsStatus_;
    }

private:
    BusError(Kind kind, std::string detail, BusErrorCode code, int natsStatus);

    Kind kind_;
    std::string detail_;
    BusErrorCode code_;
    int natsStatus_;
    std::string description_;
};

}  // namespace tamzil::bus
