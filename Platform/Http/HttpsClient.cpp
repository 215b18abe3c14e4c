#include "Platform/Http/HttpsClient.hpp"

#include "Platform/Http/SystemTrustRoots.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <variant>

namespace tamzil::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

std::optional<HttpsAddress> HttpsAddress::parse(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    const std::string rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    HttpsAddress address;
    if (slash != std::string::npos) address.target = rest.substr(slash);
    if (authority.find('@') != std::string::npos) return std::nullopt;
    std::string host = authority;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return std::nullopt;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return std::nullopt;
            address.port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        address.port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty() || address.port.empty() || address.port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    address.host = host;
    return address;
}

namespace {

std::shared_ptr<asio::ssl::context> makeTlsContext(const HttpsClient::Trust& trust) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // The roots from memory: OpenSSL's default paths would look certificates up in the
    // hashed folder during each handshake, on the loop.
    SystemTrustRoots::shared().addTo(SSL_CTX_get_cert_store(tls->native_handle()));
    if (trust.extraAuthorities) tls->add_certificate_authority(asio::buffer(*trust.extraAuthorities));
    tls->set_verify_mode(asio::ssl::verify_peer);
    return tls;
}

// The system's store parsed is about half a MiB and the host makes a dozen clients at launch,
// so clients of the same trust share one context while any of them lives.
std::shared_ptr<asio::ssl::context> sharedTlsContext(const HttpsClient::Trust& trust) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<asio::ssl::context>> contexts;
    // "-" alone: the system's store only; "+" and the PEM text: with those authorities too.
    const std::string key = trust.extraAuthorities ? "+" + *trust.extraAuthorities : "-";
    const std::lock_guard lock(mutex);
    std::erase_if(contexts, [](const auto& entry) { return entry.second.expired(); });
    if (auto shared = contexts[key].lock()) return shared;
    auto made = makeTlsContext(trust);
    contexts[key] = made;
    return made;
}

}  // namespace

HttpsClient::HttpsClient(asio::any_io_executor executor, Trust trust)
    : executor_(std::move(executor)), tls_(sharedTlsContext(trust)) {}

namespace {

asio::awaitable<HttpsResponse> exchange(asio::any_io_executor executor, asio::ssl::context& tls, HttpsAddress address,
                                        http::verb method, HttpsRequest request) {
    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(address.host, address.port, asio::use_awaitable);
    beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str()))
        throw HttpsError("cannot set the TLS server name");
    stream.set_verify_callback(asio::ssl::host_name_verification(address.host));
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);

    http::request<http::string_body> message{method, address.target, 11};
    message.set(http::field::host, address.host);
    message.set(http::field::user_agent, "Tamzil Host");
    for (const auto& [name, value] : request.headers) message.set(name, value);
    message.body() = std::move(request.body);
    message.prepare_payload();
    co_await http::async_write(stream, message, asio::use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(request.bodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    HttpsResponse response{parser.get().result_int(), std::move(parser.get().body())};
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return response;
}

// The exchange's failure as a value: a failed branch of the race below must
// end the race at once instead of waiting out the time-out.
struct Outcome {
    std::optional<HttpsResponse> response;
    std::string failure;
    bool bodyTooLarge = false;
};

asio::awaitable<Outcome> attempt(asio::any_io_executor executor, asio::ssl::context& tls, HttpsAddress address,
                                 http::verb method, HttpsRequest request) {
    Outcome outcome;
    try {
        outcome.response = co_await exchange(std::move(executor), tls, std::move(address), method, std::move(request));
    } catch (const boost::system::system_error& error) {
        outcome.failure = error.what();
        outcome.bodyTooLarge = error.code() == http::error::body_limit;
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<HttpsResponse> HttpsClient::get(std::string url, std::chrono::milliseconds timeout, std::uint64_t bodyLimit) {
    HttpsRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    request.bodyLimit = bodyLimit;
    co_return co_await send(std::move(request));
}

asio::awaitable<HttpsResponse> HttpsClient::send(HttpsRequest request) {
    const auto address = HttpsAddress::parse(request.url);
    if (!address) throw HttpsError("not an https address: " + request.url);
    const http::verb method = http::string_to_verb(request.method);
    if (method == http::verb::unknown) throw HttpsError("unknown request method: " + request.method);
    // Held for the exchange, which may outlive a moved-from client.
    const std::shared_ptr<asio::ssl::context> tls = tls_;
    asio::steady_timer deadline(executor_, request.timeout);
    std::variant<Outcome, std::monostate> raced;
    try {
        raced = co_await (attempt(executor_, *tls, *address, method, std::move(request)) ||
                          deadline.async_wait(asio::use_awaitable));
    } catch (const std::exception& error) {
        throw HttpsError(error.what());
    }
    if (raced.index() == 1) throw HttpsError("timed out");
    auto& outcome = std::get<0>(raced);
    if (outcome.bodyTooLarge) throw HttpsBodyLimitError(outcome.failure);
    if (!outcome.response) throw HttpsError(outcome.failure);
    co_return std::move(*outcome.response);
}

}  // namespace tamzil::platform
