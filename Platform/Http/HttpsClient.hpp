#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::platform {

struct HttpsResponse {
    unsigned status = 0;
    std::string body;

    bool successful() const { return status >= 200 && status < 300; }
};

// The parts of an "https://host[:port]/path" address.
struct HttpsAddress {
    std::string host;
    std::string port = "443";
    std::string target = "/";

    // nullopt for anything but an https address with a host.
    static std::optional<HttpsAddress> parse(const std::string& url);
};

// One request: the method's name ("GET", "POST", ...), the address, extra
// header lines, the body (sent with its length when not empty) and one time-out
// for the whole exchange.
struct HttpsRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30'000};
    std::uint64_t bodyLimit = 1 << 20;
};

class HttpsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The answer's body passed the request's bodyLimit; reading stopped there.
class HttpsBodyLimitError : public HttpsError {
public:
    using HttpsError::HttpsError;
};

// HTTPS requests with the peer's certificate and host name verified. Each
// request races one time-out for the whole exchange (name look-up, connect,
// handshake, request and body); a cancelled caller cancels the exchange.
class HttpsClient {
public:
    struct Trust {
        // PEM certificates trusted in addition to the system's; tests use their own authority.
        std::optional<std::string> extraAuthorities;
    };

    // The system's roots come from SystemTrustRoots, in memory once the program has read
    // them: neither this nor a handshake reads a certificate from disk after that.
    explicit HttpsClient(boost::asio::any_io_executor executor, Trust trust = {});

    // Throws HttpsError on a bad address, a transport failure, a body over the
    // limit (HttpsBodyLimitError), or the time-out ("timed out").
    boost::asio::awaitable<HttpsResponse> get(std::string url, std::chrono::milliseconds timeout,
                                              std::uint64_t bodyLimit = 1 << 20);

    // Any status is an answer; throws HttpsError as get does, and for an unknown method.
    boost::asio::awaitable<HttpsResponse> send(HttpsRequest request);

    // Whether both verify peers through the same TLS context (clients of one trust do).
    bool sharesTlsContextWith(const HttpsClient& other) const { return tls_ == other.tls_; }

private:
    boost::asio::any_io_executor executor_;
    // Built once: loading the system's certificate store is too costly for every request.
    // Clients of the same trust share it; it is not changed after construction.
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace tamzil::platform
