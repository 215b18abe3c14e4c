// Routes gateway HTTP requests (install paths first), runs the local exchange and frames its answer.
#include "Tamzil_Host/Preview/PreviewLocalProxy.hpp"

#include "Tamzil_Host/Preview/PreviewExchangeDeadline.hpp"
#include "Tamzil_Host/Preview/PreviewLocalSession.hpp"
#include "Tamzil_Host/Preview/PreviewTargets.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace tamzil::host {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace preview = tamzil::v1::preview;

namespace {

constexpr std::size_t previewStreamFlushBytes = 524'288;

std::string previewMethodOf(const preview::PreviewRequest& request) { return previewRequestMethod(request.method()); }

std::optional<std::string> previewDecodedPath(const std::string& path) {
    const auto raw = path.substr(0, path.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= raw.size() || std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16).ptr != raw.data() + i + 3)
            return std::nullopt;
        decoded += static_cast<char>(value);
        i += 2;
    }
    return decoded;
}

std::string previewExtensionOf(const std::string& path) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.empty()) return {};
    const auto& last = pieces.back();
    std::string extension;
    for (std::size_t start = 0; start <= last.size();) {
        const auto end = std::min(last.find('.', start), last.size());
        if (end > start) extension = last.substr(start, end - start);
        start = end + 1;
    }
    return extension;
}

std::string previewFieldOf(const http::response_header<>* response, http::field field) {
    if (!response) return {};
    const auto value = (*response)[field];
    return std::string(value.data(), value.size());
}

preview::PreviewResponse previewUnreachable(const std::string& target, const std::string& description) {
    return PreviewFraming::gatewayErrorResponse(502, "Local server unreachable",
                                                "Couldn't reach the local server at " + target +
                                                    ". Make sure it's running and listening. (" + description + ")");
}

}  // namespace

PreviewLocalProxy::PreviewLocalProxy(PreviewSessionCache& sessions, std::shared_ptr<InstallDownloadHandlers> installHandlers,
                                     std::shared_ptr<DiskWorkRunner> diskWork)
    : sessions_(sessions), install_(std::move(installHandlers), std::move(diskWork)) {}

asio::awaitable<void> PreviewLocalProxy::handleHttpRequest(preview::PreviewRequest request, PreviewFraming::Writer writer,
                                                           std::shared_ptr<RelayEnd> end) {
    if (request.path().starts_with(PreviewInstallRoutes::otaPrefix)) {
        co_await install_.serveOta(std::move(request), std::move(writer), std::move(end));
        co_return;
    }
    if (request.path().starts_with(PreviewInstallRoutes::androidPrefix)) {
        co_await install_.serveAndroidInstall(std::move(request), std::move(writer), std::move(end));
        co_return;
    }
    const auto origins = co_await resolvePreviewTargetBounded(request.target());
    if (!origins) {
        const auto text = "The preview was registered with an invalid target (" + request.target() + ").";
        auto answer = PreviewFraming::gatewayErrorResponse(502, "Invalid target", text);
        co_await PreviewFraming::sendResponse(request.session_id(), std::move(answer), std::move(writer));
        co_return;
    }
    auto url = PreviewLocalUrl::join(origins->http, request.path());
    if (!url) {
        auto answer = PreviewFraming::gatewayErrorResponse(502, "Invalid path", "Couldn't construct a URL for the local server.");
        co_await PreviewFraming::sendResponse(request.session_id(), std::move(answer), std::move(writer));
        co_return;
    }
    co_await proxyHttp(std::move(request), std::move(*url), std::move(writer), std::move(end));
}

PreviewLocalRequest PreviewLocalProxy::localRequest(const preview::PreviewRequest& request, PreviewLocalUrl url) {
    PreviewLocalRequest local;
    local.method = previewMethodOf(request);
    local.url = std::move(url);
    const std::vector<std::string> lines(request.header_lines().begin(), request.header_lines().end());
    PreviewHeaderRules::forwardHeaderLines(lines, PreviewHeaderRules::proxyStrippedHeaders(), local.headers);
    PreviewHeaderRules::applyForwardedHeaders(local.headers, lines);
    local.body = request.body();
    return local;
}

asio::awaitable<void> PreviewLocalProxy::proxyHttp(preview::PreviewRequest request, PreviewLocalUrl url,
                                                   PreviewFraming::Writer writer, std::shared_ptr<RelayEnd> end) {
    const auto local = localRequest(request, std::move(url));
    std::unique_ptr<PreviewLocalExchange> exchange;
    std::string failure;
    try {
        const auto session = sessions_.sessionForRequest(local.url);
        // Watched from the start: a stream end also ends a wait for the answer's head.
        PreviewLocalSession::ConnectionWatch watch;
        if (end) watch = [end](PreviewLocalConnection* connection) { end->watchConnection(connection); };
        exchange = co_await session->start(local, std::move(watch));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (endedBy(end)) co_return;
    if (!exchange) {
        auto answer = previewUnreachable(request.target(), failure);
        co_await PreviewFraming::sendResponse(request.session_id(), std::move(answer), writer);
        co_return;
    }
    if (end) end->watch(exchange.get());
    try {
        if (isStaticAssetRequest(request)) co_await fetchBuffered(*exchange, local, request, std::move(writer), end);
        else co_await relay(*exchange, local, request, std::move(writer), end);
    } catch (...) {
        if (end) end->watch(nullptr);
        throw;
    }
    if (end) end->watch(nullptr);
}

bool PreviewLocalProxy::isStaticAssetRequest(const preview::PreviewRequest& request) {
    static const std::unordered_set<std::string> extensions{"avif", "cjs",  "css",  "gif", "ico",  "jpeg",
                                                            "jpg",  "js",   "json", "jsx", "map",  "mjs",
                                                            "mp4",  "otf",  "png",  "svg", "ttf",  "wasm",
                                                            "webm", "webp", "woff", "woff2"};
    const auto method = previewMethodOf(request);
    if ((method != "GET" && method != "HEAD") || !request.body().empty()) return false;
    const auto decoded = previewDecodedPath(request.path());
    if (!decoded) return false;
    const auto path = previewLowered(*decoded);
    if (path.starts_with("/_next/static/") || path == "/_next/image") return true;
    return extensions.contains(previewExtensionOf(path));
}

bool PreviewLocalProxy::isEventStream(const http::response_header<>* response) {
    return previewLowered(previewFieldOf(response, http::field::content_type)).starts_with("text/event-stream");
}

bool PreviewLocalProxy::shouldStream(const http::response_header<>* response, const std::string& method) {
    if (!response) return false;
    if (previewLowered(method) == "head") return false;
    const auto status = response->result_int();
    if (status == 204 || status == 304) return false;
    if (isEventStream(response)) return true;
    if (previewLowered(previewFieldOf(response, http::field::transfer_encoding)).find("chunked") != std::string::npos)
        return true;
    if (response->find(http::field::content_length) == response->end()) return true;
    const auto length = previewFieldOf(response, http::field::content_length);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
    if (length.empty() || error != std::errc() || end != length.data() + length.size()) return false;
    return value > wholeBodyLimit;
}

asio::awaitable<void> PreviewLocalProxy::fetchBuffered(PreviewLocalExchange& exchange, const PreviewLocalRequest& local,
                                                       const preview::PreviewRequest& request,
                                                       PreviewFraming::Writer writer, std::shared_ptr<RelayEnd> end) {
    auto gathered = co_await gather(exchange);
    if (endedBy(end)) co_return;
    if (gathered.failure) {
        auto answer = previewUnreachable(request.target(), *gathered.failure);
        co_await PreviewFraming::sendResponse(request.session_id(), std::move(answer), writer);
        co_return;
    }
    const auto status = exchange.head().result_int();
    auto lines = PreviewHeaderRules::responseHeaderLines(&exchange.head());
    auto& body = gathered.bytes;
    if (local.method != "HEAD" && status != 204 && status != 304 && body.size() > wholeBodyLimit) {
        if (!gathered.ended) {
            // Larger than one message: the rest is relayed as it is read, in the same chunks.
            StreamedHead streamed{request.session_id(), status, std::move(lines), false, true, std::move(end)};
            co_await streamBody(std::move(streamed), exchange, std::move(body), std::move(writer));
            co_return;
        }
        auto head = PreviewFraming::head(status, lines, true);
        co_await PreviewFraming::sendResponse(request.session_id(), std::move(head), writer);
        co_await PreviewFraming::sendBodyInChunks(request.session_id(), std::move(body), std::move(writer));
        co_return;
    }
    auto response = PreviewFraming::head(status, lines, false);
    response.set_body(std::move(body));
    co_await PreviewFraming::sendResponse(request.session_id(), std::move(response), std::move(writer));
}

asio::awaitable<void> PreviewLocalProxy::relay(PreviewLocalExchange& exchange, const PreviewLocalRequest& local,
                                               const preview::PreviewRequest& request, PreviewFraming::Writer writer,
                                               std::shared_ptr<RelayEnd> end) {
    const auto& head = exchange.head();
    const auto status = head.result_int();
    auto lines = PreviewHeaderRules::responseHeaderLines(&head);
    if (shouldStream(&head, local.method)) {
        const bool eventStream = isEventStream(&head);
        StreamedHead streamed{request.session_id(), status, std::move(lines), eventStream, false, std::move(end)};
        std::string nothingYet;
        co_await streamBody(std::move(streamed), exchange, std::move(nothingYet), std::move(writer));
        co_return;
    }
    // The declared length is the coded one: what goes whole is decided on the decoded bytes.
    auto gathered = co_await gather(exchange);
    if (endedBy(end)) co_return;
    if (gathered.failure) {
        auto answer = PreviewFraming::gatewayErrorResponse(502, "Local server disconnected",
                                                           "The local server closed the connection before the response "
                                                           "completed: " + *gathered.failure);
        co_await PreviewFraming::sendResponse(request.session_id(), std::move(answer), std::move(writer));
        co_return;
    }
    if (gathered.bytes.size() > wholeBodyLimit) {
        StreamedHead streamed{request.session_id(), status, std::move(lines), false, false, std::move(end)};
        co_await streamBody(std::move(streamed), exchange, std::move(gathered.bytes), std::move(writer));
        co_return;
    }
    auto response = PreviewFraming::head(status, lines, false);
    response.set_body(std::move(gathered.bytes));
    co_await PreviewFraming::sendResponse(request.session_id(), std::move(response), std::move(writer));
}

asio::awaitable<PreviewLocalProxy::Gathered> PreviewLocalProxy::gather(PreviewLocalExchange& exchange) {
    // Whole answers wait for their end anyway; a larger one goes on in the chunks gathered here.
    exchange.readFullPieces();
    Gathered gathered;
    // A body read whole holds the phone's request, its session and a descriptor: it comes within
    // the request's time-out, however slowly its bytes trickle in. What goes on as chunks is free of it.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const PreviewExchangeDeadline deadline(executor, exchange, exchange.deadline());
    try {
        while (gathered.bytes.size() <= wholeBodyLimit) {
            auto piece = co_await exchange.next();
            if (piece.empty()) {
                gathered.ended = true;
                break;
            }
            gathered.bytes += piece;
        }
    } catch (const std::exception& error) {
        gathered.failure = deadline.failure(error);
    }
    co_return gathered;
}

asio::awaitable<void> PreviewLocalProxy::streamBody(StreamedHead head, PreviewLocalExchange& exchange, std::string first,
                                                    PreviewFraming::Writer writer) {
    auto sessionId = head.sessionId;
    auto response = PreviewFraming::head(head.status, head.lines, true);
    co_await PreviewFraming::sendResponse(sessionId, std::move(response), writer);
    const bool eventStream = head.eventStream;
    const std::size_t flushBytes = eventStream ? eventStreamFlushBytes : previewStreamFlushBytes;
    if (!eventStream) exchange.readFullPieces();
    std::string buffer;
    buffer.reserve(flushBytes);
    std::string failure;
    bool broke = false;
    auto piece = std::move(first);
    std::string room;  // a spent piece's memory, read into again
    try {
        for (;;) {
            if (piece.empty()) {
                auto arrived = co_await exchange.next(std::move(room));
                piece = std::move(arrived);
            }
            if (piece.empty() || endedBy(head.end)) break;
            if (!eventStream && buffer.empty() && piece.size() == flushBytes) {
                // A whole chunk as read: it goes as it is, without a copy, while the next piece is read.
                auto sent = co_await PreviewFraming::sendChunkWhileReading(sessionId, std::move(piece), writer,
                                                                           exchange.next(std::move(room)));
                room = std::move(sent.spent);
                piece = std::move(sent.piece);
                if (piece.empty()) break;
                continue;
            }
            for (std::size_t at = 0; at < piece.size();) {
                // Bytes count one by one for an event stream: a blank line ends an event.
                const auto take = eventStream ? 1 : std::min(piece.size() - at, flushBytes - buffer.size());
                buffer.append(piece, at, take);
                at += take;
                const bool eventEnded = eventStream && buffer.size() >= 2 && buffer.ends_with("\n\n");
                if (eventEnded || buffer.size() >= flushBytes) {
                    buffer = co_await PreviewFraming::sendChunk(sessionId, std::move(buffer), false, writer);
                    buffer.clear();
                    buffer.reserve(flushBytes);
                }
            }
            room = std::move(piece);
            piece.clear();
        }
    } catch (const std::exception& error) {
        failure = error.what();
        broke = true;
    }
    if (endedBy(head.end)) co_return;
    if (broke) printPreviewLine("[Preview] upstream stream broke for " + sessionId + ": " + failure);
    if (head.emptyEnd && !buffer.empty()) {
        co_await PreviewFraming::sendChunk(sessionId, std::move(buffer), false, writer);
        buffer = std::string();
    }
    co_await PreviewFraming::sendChunk(std::move(sessionId), std::move(buffer), true, std::move(writer));
}

}  // namespace tamzil::host
