// One connection to a local server, plain or TLS, opened only to loopback or private addresses.
#pragma once

#include "Tamzil_Host/Preview/PreviewLocalUrl.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamzil::host {

// A local exchange that failed before or while its answer arrived.
class PreviewLocalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PreviewLocalConnection {
public:
    using Plain = boost::beast::tcp_stream;
    using Secure = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    // Each step of the opening, and each later read of a body relayed as it arrives, may stay idle
    // this long (the request and its head have the request's time-out, PreviewLocalSession).
    static constexpr std::chrono::seconds idleLimit{60};
    // Beast reads no more than the read buffer's free room at once, and the buffer only grows
    // to what a head needs: without room set aside a body arrives a kilobyte per read.
    static constexpr std::size_t readRoomBytes = 64 * 1024;

    PreviewLocalConnection() { buffer.reserve(readRoomBytes); }

    // Resolves, keeps the allowed addresses, connects and (for https and wss)
    // verifies the server for its host name. Throws PreviewLocalError.
    static boost::asio::awaitable<std::unique_ptr<PreviewLocalConnection>> open(PreviewLocalUrl url,
                                                                               boost::asio::ssl::context* tls);

    boost::beast::tcp_stream& lowest();
    // Calls the operation with the plain or the TLS stream; both give one result type.
    template <class Operation>
    auto withStream(Operation&& operation) {
        if (secure_) return operation(*secure_);
        return operation(*plain_);
    }
    void armIdleLimit() { lowest().expires_after(idleLimit); }
    // The stream's executor: every operation on the stream and its timer runs there.
    boost::asio::any_io_executor executor() { return lowest().get_executor(); }
    // An idle connection the server closed, or wrote to unasked, since its last answer.
    bool looksClosed();
    // Shuts the socket down for both directions. Only the kernel's socket is touched, so any
    // thread may call it while an operation is in flight: that operation then fails.
    void shutDown();

    const std::string& originKey() const { return originKey_; }
    bool isSecure() const { return secure_.has_value(); }
    // Hands the stream over (a WebSocket takes it); the connection is spent afterwards.
    Plain releasePlain() { return std::move(*plain_); }
    Secure releaseSecure() { return std::move(*secure_); }
    boost::beast::flat_buffer buffer;

private:
    std::string originKey_;
    std::optional<Plain> plain_;
    std::optional<Secure> secure_;
};

}  // namespace tamzil::host
