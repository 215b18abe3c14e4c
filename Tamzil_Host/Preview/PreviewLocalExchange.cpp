// Reads a local answer's body in pieces, decoding gzip and deflate; a finished exchange frees its connection.
#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"

#include "Tamzil_Host/Preview/PreviewLocalSession.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstdint>

namespace tamzil::host {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
// A streamed answer's chunk size, so that a plain body's pieces leave as read.
constexpr std::size_t previewReadBytes = 512 * 1024;
}

PreviewLocalExchange::PreviewLocalExchange(std::shared_ptr<PreviewLocalSession> session,
                                           std::unique_ptr<PreviewLocalConnection> connection,
                                           std::unique_ptr<Parser> parser)
    : session_(std::move(session)), connection_(std::move(connection)), parser_(std::move(parser)) {
    const auto coding = parser_->get()[http::field::content_encoding];
    inflater_ = PreviewBodyInflater::forCoding(std::string_view(coding.data(), coding.size()));
}

PreviewLocalExchange::~PreviewLocalExchange() {
    if (connection_ && parser_->is_done() && parser_->get().keep_alive()) session_->giveBack(std::move(connection_));
}

unsigned PreviewLocalExchange::status() const { return parser_->get().result_int(); }

const http::response_header<>& PreviewLocalExchange::head() const { return parser_->get(); }

asio::awaitable<std::string> PreviewLocalExchange::readEncoded() {
    if (pendingFailure_) throw PreviewLocalError(*pendingFailure_);
    // A known short remainder needs no full piece (zeroing one is what a small answer would cost).
    const auto remaining = parser_->content_length_remaining();
    std::string bytes(remaining ? std::min<std::uint64_t>(*remaining, previewReadBytes) : previewReadBytes, '\0');
    auto& body = parser_->get().body();
    body.data = bytes.data();
    body.size = bytes.size();
    boost::system::error_code error;
    connection_->armIdleLimit();
    co_await connection_->withStream([&](auto& stream) {
        return http::async_read(stream, connection_->buffer, *parser_, asio::redirect_error(asio::use_awaitable, error));
    });
    if (error == http::error::need_buffer) error = {};
    bytes.resize(bytes.size() - body.size);
    if (error) {
        // The bytes that came before the failure are delivered first.
        if (bytes.empty()) throw PreviewLocalError(error.message());
        pendingFailure_ = error.message();
    }
    co_return bytes;
}

asio::awaitable<std::string> PreviewLocalExchange::next() {
    while (!parser_->is_done() || pendingFailure_) {
        auto encoded = co_await readEncoded();
        if (!inflater_) {
            if (!encoded.empty()) co_return encoded;
            continue;
        }
        try {
            auto decoded = inflater_->inflate(encoded);
            if (!decoded.empty()) co_return decoded;
        } catch (const std::runtime_error& error) {
            throw PreviewLocalError(error.what());
        }
    }
    co_return std::string();
}

asio::awaitable<std::string> PreviewLocalExchange::readAll() {
    std::string whole;
    for (;;) {
        auto piece = co_await next();
        if (piece.empty()) co_return whole;
        whole += piece;
    }
}

}  // namespace tamzil::host
