// One HTTP exchange with a local server: its answer's head at once, its body decoded as it arrives, in bounded pieces.
#pragma once

#include "Tamzil_Host/Preview/PreviewBodyInflater.hpp"
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Preview/PreviewLocalConnection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class PreviewLocalSession;

struct PreviewLocalRequest {
    std::string method = "GET";
    PreviewLocalUrl url;
    PreviewHeaderFields headers;
    std::string body;
};

class PreviewLocalExchange {
public:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
    // The most bytes one piece of the body holds, decoded or not.
    static constexpr std::size_t pieceBytes = 512 * 1024;

    // deadline: the end of the local request's time-out, read once as the exchange began.
    PreviewLocalExchange(std::shared_ptr<PreviewLocalSession> session, std::unique_ptr<PreviewLocalConnection> connection,
                         std::unique_ptr<Parser> parser, std::chrono::steady_clock::time_point deadline);
    // An exchange whose answer was read to its end, with nothing after it, gives its
    // connection back to the session for reuse; any other closes it.
    ~PreviewLocalExchange();
    PreviewLocalExchange(const PreviewLocalExchange&) = delete;
    PreviewLocalExchange& operator=(const PreviewLocalExchange&) = delete;

    unsigned status() const;
    const boost::beast::http::response_header<>& head() const;

    // When the local request's time-out ends: its head came within it, and a body read whole
    // (not relayed as it arrives) must too.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

    // The length the body will have as next() gives it, when the head says so (not for decoded bodies).
    std::optional<std::uint64_t> knownLength() const;

    // The next bytes of the body as they arrived (decoded, at most pieceBytes); empty once it
    // ended. Throws PreviewLocalError. `room`, a spent piece, is read into instead of new memory.
    boost::asio::awaitable<std::string> next(std::string room = {});
    boost::asio::awaitable<std::string> readAll();
    // From now on a piece is read full unless the body ends: for an answer whose bytes leave in whole
    // chunks anyway (not an event stream), so that each piece leaves as read, without a copy.
    void readFullPieces() { fullPieces_ = true; }
    // Ends the connection under a read in flight, from any thread: the read fails at once.
    void interrupt();

private:
    struct Arrived {
        std::size_t bytes = 0;
        boost::system::error_code error;
    };
    boost::asio::awaitable<std::string> readEncoded(std::string bytes);
    // What the connection's buffer holds, parsed without reading.
    static Arrived parseBuffered(PreviewLocalConnection& connection, Parser& parser);
    // Runs on the connection's executor.
    static boost::asio::awaitable<Arrived> readArrived(PreviewLocalConnection& connection, Parser& parser, bool full);

    std::shared_ptr<PreviewLocalSession> session_;
    std::unique_ptr<PreviewLocalConnection> connection_;
    std::unique_ptr<Parser> parser_;
    std::unique_ptr<PreviewBodyInflater> inflater_;
    std::optional<std::string> pendingFailure_;
    bool fullPieces_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tamzil::host
