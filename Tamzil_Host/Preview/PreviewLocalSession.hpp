// The connections to the local servers of one host name: reused between exchanges until the session is evicted.
#pragma once

#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"
#include "Tamzil_Host/Preview/PreviewLocalTrust.hpp"

#include <boost/asio/awaitable.hpp>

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

    // Sends the request and reads the answer's head; redirects are never followed.
    // Throws PreviewLocalError (unreachable, refused address, TLS, idle limit).
    boost::asio::awaitable<std::unique_ptr<PreviewLocalExchange>> start(PreviewLocalRequest request);
    // A TLS context for the host (WebSockets and pipes open their own connections).
    boost::asio::ssl::context& tlsFor(const std::string& host) { return trust_->contextFor(host); }

    // Running exchanges finish; their connections are closed, not kept.
    void invalidate();
    bool invalidated() const;
    void giveBack(std::unique_ptr<PreviewLocalConnection> connection);

private:
    std::unique_ptr<PreviewLocalConnection> takeIdle(const std::string& originKey);
    boost::asio::awaitable<std::unique_ptr<PreviewLocalExchange>> exchangeOn(
        std::unique_ptr<PreviewLocalConnection> connection, const PreviewLocalRequest& request);

    std::shared_ptr<PreviewLocalTrust> trust_;
    mutable std::mutex mutex_;
    bool invalidated_ = false;
    std::map<std::string, std::vector<std::unique_ptr<PreviewLocalConnection>>> idle_;
};

}  // namespace tamzil::host
