// The one error of a Codex app-server exchange.
#pragma once

#include <stdexcept>
#include <string>

namespace tamzil::drivers::CodexAppServer {

// Its description is its message, as callers show and log it.
class CallError : public std::runtime_error {
public:
    explicit CallError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

}  // namespace tamzil::drivers::CodexAppServer
