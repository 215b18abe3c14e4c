// A plain failure with a message, used inside the agent drivers and the file service.
#pragma once

#include <exception>
#include <string>

namespace tamzil::host {

class RPCError : public std::exception {
public:
    explicit RPCError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

}  // namespace tamzil::host
