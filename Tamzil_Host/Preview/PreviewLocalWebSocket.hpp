// A WebSocket to a local server, plain or TLS, on a connection that obeys the local address rule.
#pragma once

#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Preview/PreviewLocalConnection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tamzil::host {

class PreviewLocalWebSocket {
public:
    static constexpr std::size_t maxMessageBytes = 16'777'216;
    static constexpr std::chrono::seconds handshakeLimit{60};

    struct Message {
        bool text = false;
        std::string data;
    };

    virtual ~PreviewLocalWebSocket() = default;

    // Connects and completes the upgrade with the given request fields. Throws
    // PreviewLocalError (unreachable, refused address, TLS, refused upgrade).
    static boost::asio::awaitable<std::unique_ptr<PreviewLocalWebSocket>> open(PreviewLocalUrl url,
                                                                              boost::asio::ssl::context* tls,
                                                                              PreviewHeaderFields fields);

    // The next whole message; throws boost::system::system_error when the socket ends.
    virtual boost::asio::awaitable<Message> read() = 0;
    virtual boost::asio::awaitable<void> write(Message message) = 0;
    // Starts the closing handshake; a pending read then ends.
    virtual void close(std::uint16_t code, std::string reason) = 0;
    // Drops the connection at once; pending reads and writes end with an error.
    virtual void abort() = 0;

    // A code RFC 6455 and its registry let travel in a close frame (1000-1003, 1007-1013, 3000-4999);
    // any other becomes 1000.
    static std::uint16_t wireCloseCode(std::uint32_t code);
};

}  // namespace tamzil::host
