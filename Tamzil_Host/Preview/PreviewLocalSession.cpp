// Runs local exchanges over pooled connections; a reused connection the server closed meanwhile is replaced once.
#include "Tamzil_Host/Preview/PreviewLocalSession.hpp"

#include "Tamzil_Host/Terminals/LoopbackFetch.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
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
    if (!request.body.empty()) {
        wire.body() = request.body;
        wire.prepare_payload();
    }
    return wire;
}

}  // namespace

PreviewLocalSession::PreviewLocalSession(std::shared_ptr<PreviewLocalTrust> trust) : trust_(std::move(trust)) {}

asio::awaitable<std::unique_ptr<PreviewLocalExchange>> PreviewLocalSession::start(PreviewLocalRequest request) {
    if (auto reused = takeIdle(request.url.originKey())) {
        try {
            co_return co_await exchangeOn(std::move(reused), request);
        } catch (const PreviewLocalError&) {
            // The server may have closed the idle connection: one fresh attempt.
        }
    }
    auto* tls = request.url.secure() ? &trust_->contextFor(request.url.host) : nullptr;
    auto connection = co_await PreviewLocalConnection::open(request.url, tls);
    co_return co_await exchangeOn(std::move(connection), request);
}

asio::awaitable<std::unique_ptr<PreviewLocalExchange>> PreviewLocalSession::exchangeOn(
    std::unique_ptr<PreviewLocalConnection> connection, const PreviewLocalRequest& request) {
    const auto wire = previewWireRequest(request);
    boost::system::error_code error;
    connection->armIdleLimit();
    co_await connection->withStream([&](auto& stream) {
        return http::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, error));
    });
    if (error) throw PreviewLocalError(error.message());
    auto parser = std::make_unique<PreviewLocalExchange::Parser>();
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    if (wire.method() == http::verb::head) parser->skip(true);
    connection->armIdleLimit();
    co_await connection->withStream([&](auto& stream) {
        return http::async_read_header(stream, connection->buffer, *parser, asio::redirect_error(asio::use_awaitable, error));
    });
    if (error) throw PreviewLocalError(error.message());
    co_return std::make_unique<PreviewLocalExchange>(shared_from_this(), std::move(connection), std::move(parser));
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
