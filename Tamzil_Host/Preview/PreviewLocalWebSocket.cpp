// Beast WebSockets over plain or TLS local connections, with the 16 MiB message limit and a 60 s upgrade limit.
#include "Tamzil_Host/Preview/PreviewLocalWebSocket.hpp"

#include "Platform/Text/Utf8Cut.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t previewCloseReasonBytes = 123;

template <class Next>
class PreviewWebSocketOn final : public PreviewLocalWebSocket {
public:
    explicit PreviewWebSocketOn(Next next) : stream_(std::make_shared<websocket::stream<Next>>(std::move(next))) {}

    asio::awaitable<void> handshake(const PreviewLocalUrl& url, PreviewHeaderFields fields) {
        auto& lowest = beast::get_lowest_layer(*stream_);
        lowest.expires_after(handshakeLimit);
        stream_->read_message_max(maxMessageBytes);
        stream_->set_option(websocket::stream_base::decorator(
            [fields = std::move(fields)](websocket::request_type& request) {
                for (const auto& [name, value] : fields.entries()) request.insert(name, value);
            }));
        const bool defaultPort = url.port == (url.secure() ? "443" : "80");
        const auto host = defaultPort ? url.host : url.host + ":" + url.port;
        boost::system::error_code error;
        co_await stream_->async_handshake(host, url.target, asio::redirect_error(asio::use_awaitable, error));
        if (error) throw PreviewLocalError(error.message());
        lowest.expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.idle_timeout = websocket::stream_base::none();
        stream_->set_option(timeouts);
    }

    asio::awaitable<Message> read() override {
        auto stream = stream_;
        beast::flat_buffer buffer;
        co_await stream->async_read(buffer, asio::use_awaitable);
        co_return Message{stream->got_text(), beast::buffers_to_string(buffer.data())};
    }

    asio::awaitable<void> write(Message message) override {
        auto stream = stream_;
        stream->text(message.text);
        co_await stream->async_write(asio::buffer(message.data), asio::use_awaitable);
    }

    void close(std::uint16_t code, std::string reason) override {
        websocket::close_reason why(code);
        const auto kept = platform::Utf8Cut::toBytes(reason, previewCloseReasonBytes);
        why.reason.assign(kept.data(), kept.size());
        // The stream outlives this object until the close handshake is over.
        stream_->async_close(why, [stream = stream_](boost::system::error_code) {});
    }

    void abort() override { beast::get_lowest_layer(*stream_).close(); }

private:
    std::shared_ptr<websocket::stream<Next>> stream_;
};

template <class Next>
asio::awaitable<std::unique_ptr<PreviewLocalWebSocket>> previewShakeHands(Next next, const PreviewLocalUrl& url,
                                                                         PreviewHeaderFields fields) {
    auto socket = std::make_unique<PreviewWebSocketOn<Next>>(std::move(next));
    co_await socket->handshake(url, std::move(fields));
    co_return socket;
}

}  // namespace

asio::awaitable<std::unique_ptr<PreviewLocalWebSocket>> PreviewLocalWebSocket::open(PreviewLocalUrl url,
                                                                                    asio::ssl::context* tls,
                                                                                    PreviewHeaderFields fields) {
    auto connection = co_await PreviewLocalConnection::open(url, tls);
    if (connection->isSecure()) co_return co_await previewShakeHands(connection->releaseSecure(), url, std::move(fields));
    co_return co_await previewShakeHands(connection->releasePlain(), url, std::move(fields));
}

std::uint16_t PreviewLocalWebSocket::wireCloseCode(std::uint32_t code) {
    // 1014 and 1016-2999 are reserved: peers (Beast among them) fail the connection on them.
    const bool forbidden = code < 1000 || (code >= 1004 && code <= 1006) || (code >= 1014 && code <= 2999) || code > 4999;
    return forbidden ? 1000 : static_cast<std::uint16_t>(code);
}

}  // namespace tamzil::host
