// HTTP/1.1 over Beast to loopback servers, plain or TLS, with loopback-only redirects.
#include "Tamzil_Host/Terminals/LoopbackFetch.hpp"

#include "Platform/Http/SystemTrustRoots.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <variant>

namespace tamzil::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Response = http::response<http::string_body>;

std::string lower(std::string text) {
    return boost::algorithm::to_lower_copy(text);
}

// The development router's own authority, when present, signs local https servers. Its file is
// read afresh for each fetch, so this runs on the blocking pool; the system's roots come from
// memory, and leave the handshake nothing to look up on disk.
std::shared_ptr<asio::ssl::context> tlsContext() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    platform::SystemTrustRoots::shared().addTo(SSL_CTX_get_cert_store(context->native_handle()));
    context->set_verify_mode(asio::ssl::verify_peer);
    if (const char* home = std::getenv("HOME")) {
        const auto authority = std::filesystem::path(home) / ".portless" / "ca.pem";
        boost::system::error_code ignored;
        if (std::filesystem::exists(authority)) context->load_verify_file(authority.string(), ignored);
    }
    return context;
}

constexpr std::size_t fetchPieceBytes = bus::WaitingBytesBudget::pieceBytes;
// What a connection holds beside the body while it is read: the read buffer of one piece, and
// the parser's head and a TLS stream's records (under 64 KiB together).
constexpr std::size_t fetchBuffersBytes = fetchPieceBytes + 64 * 1024;
static_assert(LoopbackFetch::bodyLimit == bus::BusRpcServer::replyLimit);

// What the reply takes beside the body: the status, each header with its framing, the body's framing.
std::uint64_t replyBytesBesideBody(const Response& head) {
    constexpr std::uint64_t statusAndBodyFraming = 16;
    constexpr std::uint64_t headerFraming = 12;
    std::uint64_t bytes = statusAndBodyFraming;
    for (const auto& field : head) bytes += field.name_string().size() + field.value().size() + headerFraming;
    return bytes;
}

// Room in the body for the next piece, charged before it comes as WaitingBytesCharge::makeRoom
// charges it (old and new storage while it moves), but never storage past `most`, what the
// reply can carry: the parser refuses a body past that before it keeps it.
void makeBodyRoom(bus::WaitingBytesCharge& gathered, std::string& body, std::size_t next, std::size_t most) {
    const std::size_t wanted = std::min(body.size() + next, std::max(most, body.size()));
    if (body.capacity() >= wanted) {
        gathered.holdAtLeast(body.capacity() + fetchBuffersBytes);
        return;
    }
    const std::size_t grown = std::min(std::max(wanted, body.capacity() + body.capacity() / 2), std::max(most, wanted));
    gathered.holdAtLeast(body.capacity() + grown + fetchBuffersBytes);
    body.reserve(grown);
    gathered.hold(body.capacity() + fetchBuffersBytes);
}

// The body is read a piece at a time (the read buffer holds one piece), its storage charged before
// each, and only as far as its reply can carry it: past that it is refused as too large at once.
template <class Stream>
asio::awaitable<Response> exchange(Stream& stream, http::request<http::empty_body>& request,
                                   bus::WaitingBytesCharge& gathered) {
    co_await http::async_write(stream, request, asio::use_awaitable);
    gathered.holdAtLeast(fetchBuffersBytes);
    beast::flat_buffer buffer(fetchPieceBytes);
    http::response_parser<http::string_body> parser;
    // An answer to HEAD declares a length it never sends.
    parser.skip(request.method() == http::verb::head);
    parser.body_limit(LoopbackFetch::bodyLimit);
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    const std::uint64_t beside = replyBytesBesideBody(parser.get());
    if (beside >= LoopbackFetch::bodyLimit) throw bus::BusRpcServer::replyPastLimit();
    const std::uint64_t most = LoopbackFetch::bodyLimit - beside;
    parser.body_limit(most);
    auto& body = parser.get().body();
    if (const auto declared = parser.content_length(); declared && !parser.is_done()) {
        if (*declared > most) throw bus::BusRpcServer::replyPastLimit();
        // The parser reserves a declared body whole as it reads its first piece: the storage is
        // charged, and reserved here, before that.
        const auto length = static_cast<std::size_t>(*declared);
        gathered.holdAtLeast(std::max(length, body.capacity()) + fetchBuffersBytes);
        body.reserve(length);
        gathered.holdAtLeast(body.capacity() + fetchBuffersBytes);
    }
    while (!parser.is_done()) {
        // The room asked for is never more than the rest of a declared body.
        const auto remaining = parser.content_length_remaining();
        const std::size_t next = remaining ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, fetchPieceBytes))
                                           : fetchPieceBytes;
        makeBodyRoom(gathered, body, next, static_cast<std::size_t>(most));
        co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
    }
    co_return parser.release();
}

asio::awaitable<Response> sendOnce(const LoopbackUrl& url, const std::string& method,
                                   const std::map<std::string, std::string>& headers, bus::WaitingBytesCharge& gathered) {
    const auto executor = co_await asio::this_coro::executor;
    http::request<http::empty_body> request;
    request.method_string(method);
    request.target(url.target);
    request.version(11);
    const bool ipv6 = url.host.find(':') != std::string::npos;
    request.set(http::field::host, (ipv6 ? "[" + url.host + "]" : url.host) + ":" + url.port);
    request.set(http::field::connection, "close");
    for (const auto& [name, value] : headers) request.set(name, value);

    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
    if (url.scheme == "https") {
        const auto context = co_await awaitPoolWork(ProcessRunner::blockingPool(), &tlsContext);
        beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
        if (!ipv6) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
        stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        auto secured = co_await exchange(stream, request, gathered);
        co_return secured;
    }
    beast::tcp_stream stream(executor);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    auto plain = co_await exchange(stream, request, gathered);
    co_return plain;
}

// The next address of a redirect, when it is one we may follow.
std::optional<LoopbackUrl> redirectTarget(const LoopbackUrl& from, const Response& response) {
    const auto status = response.result_int();
    if (status < 300 || status > 399 || status == 304) return std::nullopt;
    const auto location = response[http::field::location];
    if (location.empty()) return std::nullopt;
    const std::string text(location);
    if (text.front() == '/' && (text.size() < 2 || text[1] != '/')) {
        LoopbackUrl next = from;
        next.target = text;
        return next;
    }
    auto next = LoopbackUrl::parse(text);
    if (!next || !next->isLoopback()) return std::nullopt;
    return next;
}

// Follows the redirects we may follow, up to the limit, and returns the last answer.
asio::awaitable<Response> follow(LoopbackUrl url, std::string method, std::map<std::string, std::string> headers,
                                 bus::WaitingBytesCharge& gathered) {
    Response response;
    for (int hop = 0;; ++hop) {
        // The last hop's answer goes before the next one is read: the charge covers one body at a time.
        response = Response();
        try {
            auto received = co_await sendOnce(url, method, headers, gathered);
            response = std::move(received);
        } catch (const boost::system::system_error& failure) {
            if (failure.code() == http::error::body_limit) throw bus::BusRpcServer::replyPastLimit();
            throw std::runtime_error(failure.code().message());
        }
        const auto next = hop < LoopbackFetch::redirectLimit ? redirectTarget(url, response) : std::nullopt;
        if (!next) co_return response;
        const auto status = response.result_int();
        if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") method = "GET";
        url = *next;
    }
}

// A failure is a result here, so that it wins the race as surely as an answer does
// (Boost 1.81's awaitable operators cannot carry an exception).
struct FollowOutcome {
    Response response;
    std::exception_ptr error;
};

asio::awaitable<FollowOutcome> followCaptured(LoopbackUrl url, std::string method,
                                              std::map<std::string, std::string> headers, bus::WaitingBytesCharge& gathered) {
    FollowOutcome outcome;
    try {
        auto response = co_await follow(std::move(url), std::move(method), std::move(headers), gathered);
        outcome.response = std::move(response);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// True when the limit passed, false when its wait was cancelled.
asio::awaitable<bool> limitPassed(platform::Timer& limit) {
    boost::system::error_code error;
    co_await limit.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

LoopbackFetchResponse answerOf(Response response) {
    LoopbackFetchResponse result;
    result.status = static_cast<std::int32_t>(response.result_int());
    for (const auto& field : response) {
        const std::string name(field.name_string());
        auto [position, inserted] = result.headers.emplace(name, std::string(field.value()));
        if (!inserted) position->second += ", " + std::string(field.value());
    }
    result.body = std::move(response.body());
    return result;
}

bool isUrlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
}

bool isTokenByte(char c) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alphanumeric || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<LoopbackUrl> LoopbackUrl::parse(const std::string& url) {
    if (!std::all_of(url.begin(), url.end(), isUrlByte)) return std::nullopt;
    const auto separator = url.find("://");
    if (separator == std::string::npos || separator == 0) return std::nullopt;
    LoopbackUrl parsed;
    parsed.scheme = lower(url.substr(0, separator));
    const auto authorityStart = separator + 3;
    const auto pathStart = url.find_first_of("/?#", authorityStart);
    std::string authority = url.substr(authorityStart, pathStart == std::string::npos ? std::string::npos : pathStart - authorityStart);
    if (pathStart != std::string::npos) {
        parsed.target = url.substr(pathStart, url.find('#', pathStart) == std::string::npos ? std::string::npos
                                                                                           : url.find('#', pathStart) - pathStart);
        if (parsed.target.empty() || parsed.target.front() != '/') parsed.target = "/" + parsed.target;
    }
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        parsed.host = authority.substr(1, close - 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) portText = rest.substr(1);
    } else {
        const auto colon = authority.find(':');
        parsed.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (parsed.host.empty()) return std::nullopt;
    parsed.host = lower(parsed.host);
    if (portText.empty()) {
        parsed.port = parsed.scheme == "https" ? "443" : "80";
    } else {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535) return std::nullopt;
        parsed.port = std::to_string(port);
    }
    return parsed;
}

bool LoopbackUrl::isLoopback() const {
    return (scheme == "http" || scheme == "https") && (host == "localhost" || host == "127.0.0.1" || host == "::1");
}

bool LoopbackFetch::isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenByte);
}

bool LoopbackFetch::isFieldValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

asio::awaitable<LoopbackFetchResponse> LoopbackFetch::fetch(LoopbackUrl url, std::string method,
                                                           std::map<std::string, std::string> headers) {
    bus::WaitingBytesCharge uncharged;
    auto response = co_await fetch(std::move(url), std::move(method), std::move(headers), uncharged);
    co_return response;
}

asio::awaitable<LoopbackFetchResponse> LoopbackFetch::fetch(LoopbackUrl url, std::string method,
                                                           std::map<std::string, std::string> headers,
                                                           bus::WaitingBytesCharge& gathered) {
    const auto executor = co_await asio::this_coro::executor;
    platform::Timer limit(executor, waitName, timeout);
    using namespace asio::experimental::awaitable_operators;
    // The chain's branch, cancelled when the limit wins, ends only once its stream has closed.
    auto race = followCaptured(std::move(url), std::move(method), std::move(headers), gathered) || limitPassed(limit);
    auto winner = co_await std::move(race);
    if (winner.index() == 1) {
        if (std::get<1>(winner)) throw std::runtime_error("timed out");
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto& outcome = std::get<0>(winner);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return answerOf(std::move(outcome.response));
}

}  // namespace tamzil::host
