// The connections to the local servers of one host name: reused between exchanges until the session is evicted.
#pragma once

#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"
#include "Tamzil_Host/Preview/PreviewLocalTrust.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::host {

class PreviewLocalSession : public std::enable_shared_from_this<PreviewLocalSession> {
public:
    static constexpr std::size_t idlePerOrigin = 8;

    explicit PreviewLocalSession(std::shared_ptr<PreviewLocalTrust> trust);

    // Sends the request and reads the answer's final head (interim answers skipped); redirects
    // are never followed. A pooled connection the server closed is replaced; once written to
    // one, only an idempotent request is sent again. Each connection's stream runs on a strand
    // of its own, whatever executor the caller runs on.
    // Throws PreviewLocalError (unreachable, refused address, TLS, idle limit).
    boost::asio::awaitable<std::unique_ptr<PreviewLocalExchange>> start(PreviewLocalRequest request);
    // A TLS context for the host (WebSockets and pipes open their own connections).
    boost::asio::ssl::context& tlsFor(const std::string& host) { return trust_->contextFor(host); }

    // Running exchanges finish; their connections are closed, not kept.
    void invalidate();
    bool invalidated() const;
    void giveBack(std::unique_ptr<PreviewLocalConnection> connection);

    using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;

private:
    // One sending of the request and the wait for its answer's final head.
    struct Attempt {
        std::unique_ptr<PreviewLocalExchange::Parser> parser;  // set once the final head arrived
        boost::system::error_code error;
        bool written = false;
        bool answerBegun = false;
    };

    std::unique_ptr<PreviewLocalConnection> takeIdle(const std::string& originKey);
    static boost::asio::awaitable<Attempt> attemptOn(PreviewLocalConnection& connection, const WireRequest& wire);
    // Runs on the connection's executor.
    static boost::asio::awaitable<Attempt> sendAndReadHead(PreviewLocalConnection& connection, const WireRequest& wire);

    std::shared_ptr<PreviewLocalTrust> trust_;
    mutable std::mutex mutex_;
    bool invalidated_ = false;
    std::map<std::string, std::vector<std::unique_ptr<PreviewLocalConnection>>> idle_;
};

}  // namespace tamzil::host
