// Runs local exchanges over pooled connections, each on its own strand; a request reaches its server once.
#include "Tamzil_Host/Preview/PreviewLocalSession.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Tamzil_Host/Terminals/LoopbackFetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

http::request<http::string_body> previewWireRequest(const PreviewLocalRequest& request) {
    if (!LoopbackFetch::isToken(request.method)) throw PreviewLocalError("The request's method is not an HTTP token.");
    http::request<http::string_body> wire;
    wire.version(11);
    wire.method_string(request.method);
    wire.target(request.url.target);
    const bool defaultPort = request.url.port == (request.url.secure() ? "443" : "80");
    wire.set(http::field::host, defaultPort ? request.url.host : request.url.host + ":" + request.url.port);
    for (const auto& [name, value] : request.headers.entries()) wire.insert(name, value);
    // Bodies are relayed decoded: only codings this side can undo.
    wire.set(http::field::accept_encoding, "gzip, deflate");
    // The body goes at once: a "100 Continue" would only be an answer before the answer.
    wire.erase(http::field::expect);
    if (!request.body.empty()) {
        wire.body() = request.body;
        wire.prepare_payload();
    }
    return wire;
}

// Methods whose repetition does no harm (RFC 9110, 9.2.2).
bool previewIdempotent(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
           method == "DELETE";
}

}  // namespace

PreviewLocalSession::PreviewLocalSession(std::shared_ptr<PreviewLocalTrust> trust) : trust_(std::move(trust)) {}

asio::awaitable<std::unique_ptr<PreviewLocalExchange>> PreviewLocalSession::start(PreviewLocalRequest request,
                                                                                  ConnectionWatch watch) {
    const auto wire = previewWireRequest(request);
    const Deadline deadline = std::chrono::steady_clock::now() + requestTimeLimit;
    while (auto reused = takeIdle(request.url.originKey())) {
        if (reused->looksClosed()) continue;
        auto attempt = co_await attemptOn(*reused, wire, watch, deadline);
        if (attempt.parser)
            co_return std::make_unique<PreviewLocalExchange>(shared_from_this(), std::move(reused), std::move(attempt.parser),
                                                             deadline);
        // The server had closed the connection: the request never reached it, or may safely go again.
        const bool replayable = previewIdempotent(request.method) && !attempt.answerBegun &&
                                attempt.error != beast::error::timeout;
        if (attempt.written && !replayable) throw PreviewLocalError(attempt.failure());
        break;
    }
    boost::asio::ssl::context* tls = nullptr;
    if (request.url.secure()) {
        std::shared_ptr<PreviewLocalTrust> trust = trust_;
        std::string host = request.url.host;
        tls = co_await PreviewLocalTrust::contextFor(std::move(trust), std::move(host));
    }
    const auto executor = co_await asio::this_coro::executor;
    const auto strand = asio::make_strand(executor);
    auto opening = bus::runOn(strand, PreviewLocalConnection::open(request.url, tls));
    auto connection = co_await std::move(opening);
    auto attempt = co_await attemptOn(*connection, wire, watch, deadline);
    if (!attempt.parser) throw PreviewLocalError(attempt.failure());
    co_return std::make_unique<PreviewLocalExchange>(shared_from_this(), std::move(connection), std::move(attempt.parser),
                                                     deadline);
}

std::string PreviewLocalSession::Attempt::failure() const {
    if (endlessInterim)
        return "The local server sent more than " + std::to_string(mostInterimAnswers) +
               " interim answers and no answer.";
    return error.message();
}

asio::awaitable<PreviewLocalSession::Attempt> PreviewLocalSession::attemptOn(PreviewLocalConnection& connection,
                                                                            const WireRequest& wire,
                                                                            const ConnectionWatch& watch,
                                                                            Deadline deadline) {
    if (watch) watch(&connection);
    Attempt attempt;
    try {
        auto running = bus::runOn(connection.executor(), sendAndReadHead(connection, wire, deadline));
        attempt = co_await std::move(running);
    } catch (...) {
        if (watch) watch(nullptr);
        throw;
    }
    if (watch) watch(nullptr);
    co_return attempt;
}

asio::awaitable<PreviewLocalSession::Attempt> PreviewLocalSession::sendAndReadHead(PreviewLocalConnection& connection,
                                                                                  const WireRequest& wire,
                                                                                  Deadline deadline) {
    Attempt attempt;
    connection.lowest().expires_at(deadline);
    co_await connection.withStream([&](auto& stream) {
        return http::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, attempt.error));
    });
    if (attempt.error) co_return attempt;
    attempt.written = true;
    for (int interim = 0;; ++interim) {
        auto parser = std::make_unique<PreviewLocalExchange::Parser>();
        parser->body_limit(boost::none);
        parser->header_limit(64 * 1024);
        if (wire.method() == http::verb::head) parser->skip(true);
        co_await connection.withStream([&](auto& stream) {
            return http::async_read_header(stream, connection.buffer, *parser,
                                           asio::redirect_error(asio::use_awaitable, attempt.error));
        });
        if (attempt.error) {
            attempt.answerBegun = attempt.answerBegun || parser->got_some() || connection.buffer.size() > 0;
            co_return attempt;
        }
        const auto status = parser->get().result_int();
        // Early Hints and Continue come before the request's own answer, on the same connection.
        if (status >= 100 && status < 200 && status != 101) {
            attempt.answerBegun = true;
            if (interim < mostInterimAnswers) continue;
            attempt.endlessInterim = true;
            co_return attempt;
        }
        attempt.parser = std::move(parser);
        co_return attempt;
    }
}

std::unique_ptr<PreviewLocalConnection> PreviewLocalSession::takeIdle(const std::string& originKey) {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(originKey);
    if (found == idle_.end() || found->second.empty()) return nullptr;
    auto connection = std::move(found->second.back());
    found->second.pop_back();
    return connection;
}

void PreviewLocalSession::giveBack(std::unique_ptr<PreviewLocalConnection> connection) {
    connection->lowest().expires_never();
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    auto& idle = idle_[connection->originKey()];
    if (idle.size() < idlePerOrigin) idle.push_back(std::move(connection));
}

void PreviewLocalSession::invalidate() {
    std::map<std::string, std::vector<std::unique_ptr<PreviewLocalConnection>>> closing;
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    closing.swap(idle_);
}

bool PreviewLocalSession::invalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
}

}  // namespace tamzil::host
