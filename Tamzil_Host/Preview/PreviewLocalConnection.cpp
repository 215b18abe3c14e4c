// Opens local connections: name look-up, the address rule, connect, TLS handshake with host name checks.
#include "Tamzil_Host/Preview/PreviewLocalConnection.hpp"

#include "Tamzil_Host/Preview/PreviewAddressRule.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

namespace tamzil::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<std::vector<tcp::endpoint>> previewAllowedEndpoints(const PreviewLocalUrl& url) {
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), number);
    if (error != std::errc() || end != url.port.data() + url.port.size() || number > 65535)
        throw PreviewLocalError("The port " + url.port + " is not a TCP port.");
    const auto port = static_cast<unsigned short>(number);
    // Names under "localhost" are this computer (RFC 6761), whether or not the resolver knows them.
    if (url.host == "localhost" || url.host.ends_with(".localhost")) {
        co_return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), port}, {asio::ip::address_v6::loopback(), port}};
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code failure;
    const auto results = co_await resolver.async_resolve(url.host, std::to_string(port),
                                                         asio::redirect_error(asio::use_awaitable, failure));
    if (failure) throw PreviewLocalError(failure.message());
    std::vector<tcp::endpoint> allowed;
    for (const auto& entry : results)
        if (PreviewAddressRule::allows(entry.endpoint().address())) allowed.push_back(entry.endpoint());
    if (allowed.empty()) throw PreviewLocalError("The host is not on this computer or its private network.");
    co_return allowed;
}

}  // namespace

beast::tcp_stream& PreviewLocalConnection::lowest() {
    return secure_ ? beast::get_lowest_layer(*secure_) : *plain_;
}

bool PreviewLocalConnection::looksClosed() {
    if (buffer.size() > 0) return true;
    auto& socket = lowest().socket();
    if (!socket.is_open()) return true;
    char byte = 0;
    const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void PreviewLocalConnection::shutDown() {
    auto& socket = lowest().socket();
    if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
}

asio::awaitable<std::unique_ptr<PreviewLocalConnection>> PreviewLocalConnection::open(PreviewLocalUrl url,
                                                                                     asio::ssl::context* tls) {
    const auto endpoints = co_await previewAllowedEndpoints(url);
    auto connection = std::make_unique<PreviewLocalConnection>();
    connection->originKey_ = url.originKey();
    const auto executor = co_await asio::this_coro::executor;
    if (url.secure() && tls) connection->secure_.emplace(executor, *tls);
    else connection->plain_.emplace(executor);
    auto& socket = connection->lowest();
    boost::system::error_code error;
    socket.expires_after(idleLimit);
    co_await socket.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error) throw PreviewLocalError(error.message());
    if (connection->secure_) {
        auto& stream = *connection->secure_;
        if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
            throw PreviewLocalError("cannot name the server for TLS");
        stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
        socket.expires_after(idleLimit);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
        if (error) throw PreviewLocalError(error.message());
    }
    co_return connection;
}

}  // namespace tamzil::host
