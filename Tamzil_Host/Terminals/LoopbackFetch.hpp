// One HTTP(S) exchange with a server on this host's loopback interface, for the terminal family's proxy_fetch.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::bus {
class WaitingBytesCharge;
}

namespace tamzil::host {

struct LoopbackUrl {
    std::string scheme;  // "http" or "https" (lower case); anything else as written
    std::string host;    // lower case, without the brackets of an IPv6 literal
    std::string port;
    std::string target = "/";

    // nullopt when the text has no "scheme://host" form, a bad port, or a blank or
    // control character (which would end the request line early).
    static std::optional<LoopbackUrl> parse(const std::string& url);
    bool isLoopback() const;  // http(s) to localhost, 127.0.0.1 or ::1
};

struct LoopbackFetchResponse {
    std::int32_t status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// No cookie store and no cache; a redirect is followed only to another
// loopback http(s) address (else the redirect itself is the answer).
class LoopbackFetch {
public:
    // One limit for the whole call, read once as it starts: every hop of a redirect chain
    // and the whole of each body fit in it, however slowly a server trickles.
    static constexpr std::chrono::seconds timeout{15};
    // The name of its `platform::Timer`, so a test holding the timer clock can step past it.
    static constexpr const char* waitName = "loopback fetch time-out";
    static constexpr int redirectLimit = 10;
    // A body is gathered only as far as its reply can carry it: the bus's reply limit
    // (BusRpcServer::replyLimit), less what the status and headers take of it beside.
    static constexpr std::uint64_t bodyLimit = 6'291'456;

    // What goes on the wire as given: a method or a field name must be an HTTP token
    // (RFC 9110), a field value holds no CR, LF or NUL; anything else would add lines.
    static bool isToken(std::string_view text);
    static bool isFieldValue(std::string_view text);

    // Throws std::runtime_error (transport failures, "timed out") with the reason; past the
    // limit, the connection in flight is closed before it throws.
    static boost::asio::awaitable<LoopbackFetchResponse> fetch(LoopbackUrl url, std::string method,
                                                               std::map<std::string, std::string> headers);
    // As above, with each body's storage charged to the call's waiting bytes before each piece
    // is read (a body of a declared length whole as its head comes, before any of it is read),
    // with the read buffer beside; past their budget it throws their BusError (UNAVAILABLE) and
    // the connection closes. A body its reply cannot carry throws the reply's PAYLOAD_TOO_LARGE
    // (BusRpcServer::replyPastLimit) as soon as that is known: at the head for a declared length.
    static boost::asio::awaitable<LoopbackFetchResponse> fetch(LoopbackUrl url, std::string method,
                                                               std::map<std::string, std::string> headers,
                                                               bus::WaitingBytesCharge& gathered);
};

}  // namespace tamzil::host
