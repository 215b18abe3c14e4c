// A loopback HTTP server of one connection for the preview tests, driven step by step by the case.
#pragma once

#include "tests/support/DrivenHttpServer.hpp"

#include <memory>
#include <string>

namespace tamzil::testing {

// The one connection of a DrivenHttpServer, read and written only when the test says.
class PreviewTestDrivenServer {
public:
    const std::string& port() const { return server_.port(); }

    // Takes the connection and reads its request's head.
    bool acceptRequest() {
        connection_ = server_.accept();
        return connection_ != nullptr;
    }
    bool send(const std::string& bytes) { return connection_ && connection_->send(bytes); }
    // True once the other side closed the connection (whatever it still had in flight is read first).
    bool seesTheEnd() { return connection_ && connection_->seesTheEnd(); }

private:
    DrivenHttpServer server_;
    std::unique_ptr<DrivenConnection> connection_;
};

}  // namespace tamzil::testing
