// Reads a local answer's body in pieces, decoding gzip and deflate; a finished exchange frees its connection.
#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Tamzil_Host/Preview/PreviewLocalSession.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstdint>

namespace tamzil::host {

namespace asio = boost::asio;
namespace http = boost::beast::http;

PreviewLocalExchange::PreviewLocalExchange(std::shared_ptr<PreviewLocalSession> session,
                                           std::unique_ptr<PreviewLocalConnection> connection,
                                           std::unique_ptr<Parser> parser,
                                           std::chrono::steady_clock::time_point deadline)
    : session_(std::move(session)), connection_(std::move(connection)), parser_(std::move(parser)), deadline_(deadline) {
    const auto coding = parser_->get()[http::field::content_encoding];
    inflater_ = PreviewBodyInflater::forCoding(std::string_view(coding.data(), coding.size()));
}

PreviewLocalExchange::~PreviewLocalExchange() {
    if (!connection_) return;
    // Bytes after the answer belong to no request: such a connection is not reused.
    const bool spent = !parser_->is_done() || !parser_->get().keep_alive() || pendingFailure_ || status() == 101 ||
                       connection_->buffer.size() > 0;
    if (!spent) session_->giveBack(std::move(connection_));
}

unsigned PreviewLocalExchange::status() const { return parser_->get().result_int(); }

const http::response_header<>& PreviewLocalExchange::head() const { return parser_->get(); }

std::optional<std::uint64_t> PreviewLocalExchange::knownLength() const {
    const auto length = parser_->content_length();
    // A finished parser read its head only (HEAD, 204, 304): no body follows, whatever it declared.
    if (inflater_ || !length || parser_->is_done()) return std::nullopt;
    return *length;
}

asio::awaitable<std::string> PreviewLocalExchange::readEncoded(std::string bytes) {
    if (pendingFailure_) throw PreviewLocalError(*pendingFailure_);
    // A known short remainder needs no full piece (zeroing one is what a small answer would cost).
    const auto remaining = parser_->content_length_remaining();
    bytes.resize(remaining ? std::min<std::uint64_t>(*remaining, pieceBytes) : pieceBytes);
    auto& body = parser_->get().body();
    body.data = bytes.data();
    body.size = bytes.size();
    // What the connection already holds is parsed here, without a trip to its strand (no read is in
    // flight on it between pieces); a small answer usually came whole with its head.
    auto arrived = parseBuffered(*connection_, *parser_);
    if (!arrived.error && (arrived.bytes == 0 || fullPieces_) && body.size > 0 && !parser_->is_done()) {
        auto reading =
            bus::runOn(connection_->executor(), readArrived(*connection_, *parser_, fullPieces_));
        const auto more = co_await std::move(reading);
        arrived.bytes += more.bytes;
        arrived.error = more.error;
    }
    bytes.resize(arrived.bytes);
    if (arrived.error) {
        // The bytes that came before the failure are delivered first.
        if (bytes.empty()) throw PreviewLocalError(arrived.error.message());
        pendingFailure_ = arrived.error.message();
    }
    co_return bytes;
}

PreviewLocalExchange::Arrived PreviewLocalExchange::parseBuffered(PreviewLocalConnection& connection, Parser& parser) {
    Arrived arrived;
    auto& body = parser.get().body();
    const auto room = body.size;
    while (connection.buffer.size() > 0 && body.size > 0 && !parser.is_done()) {
        const auto used = parser.put(connection.buffer.data(), arrived.error);
        connection.buffer.consume(used);
        // A piece of framing that needs more bytes is left for the read.
        const bool partial = arrived.error == http::error::need_more;
        if (partial || arrived.error == http::error::need_buffer) arrived.error = {};
        if (partial || arrived.error || used == 0) break;
    }
    arrived.bytes = room - body.size;
    return arrived;
}

asio::awaitable<PreviewLocalExchange::Arrived> PreviewLocalExchange::readArrived(PreviewLocalConnection& connection,
                                                                                 Parser& parser, bool full) {
    // What has arrived, unless asked for a full piece: an event stream's events must leave as they are written.
    auto& body = parser.get().body();
    const auto room = body.size;
    Arrived arrived;
    for (;;) {
        connection.armIdleLimit();
        co_await connection.withStream([&](auto& stream) {
            return http::async_read_some(stream, connection.buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, arrived.error));
        });
        if (arrived.error == http::error::need_buffer) arrived.error = {};
        arrived.bytes = room - body.size;
        if (arrived.error || parser.is_done() || body.size == 0) co_return arrived;
        if (full) continue;
        // More is read at once only while it is already here (what the buffer keeps after a
        // piece may be a chunk's framing only, which waits for the next chunk).
        boost::system::error_code unknown;
        const auto waiting = connection.lowest().socket().available(unknown);
        if (arrived.bytes > 0 && (unknown || waiting == 0)) co_return arrived;
    }
}

asio::awaitable<std::string> PreviewLocalExchange::next(std::string room) {
    for (;;) {
        if (inflater_ && !inflater_->wantsInput()) {
            std::string decoded;
            try {
                decoded = inflater_->take(pieceBytes);
            } catch (const std::runtime_error& error) {
                throw PreviewLocalError(error.what());
            }
            if (!decoded.empty()) co_return decoded;
            continue;
        }
        if (parser_->is_done() && !pendingFailure_) co_return std::string();
        auto encoded = co_await readEncoded(std::move(room));
        room = std::string();
        if (!inflater_) {
            if (!encoded.empty()) co_return encoded;
            continue;
        }
        inflater_->give(std::move(encoded));
    }
}

void PreviewLocalExchange::interrupt() {
    if (connection_) connection_->shutDown();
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
