#pragma once

#include <nats/nats.h>

#include <exception>
#include <string>

namespace tamzil::bus {

// A failure reported by the NATS client: its status and its text form.
class NatsError : public std::exception {
public:
    NatsError(natsStatus status, std::string text) : status_(status), text_(std::move(text)) {}

    // The status with the client's last error detail of the calling thread, if any.
    static NatsError fromStatus(natsStatus status);

    natsStatus status() const { return status_; }
    const char* what() const noexcept override { return text_.c_str(); }

    // The server refused the credentials: authorization violation, or an
    // authentication that expired, was revoked or timed out.
    bool isAuthorization() const;
    // The client's connection is closed or no longer usable.
    bool isClosedConnection() const;
    bool isNoResponders() const { return status_ == NATS_NO_RESPONDERS; }
    bool isTimeout() const { return status_ == NATS_TIMEOUT; }
    bool isPermission() const { return status_ == NATS_NOT_PERMITTED; }
    // The message is larger than the server takes: sending it again never helps.
    bool isMaxPayload() const { return status_ == NATS_MAX_PAYLOAD; }
    // The subject or reply cannot go to the server (empty, holding a blank or a line break, or its
    // command line longer than the server reads): sending it again never helps, and says nothing
    // of the connection.
    bool isInvalidSubject() const { return status_ == NATS_INVALID_SUBJECT; }

private:
    natsStatus status_;
    std::string text_;
};

}  // namespace tamzil::bus
