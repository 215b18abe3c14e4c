// The connections to the local servers of one host name: reused between exchanges until the session is evicted.
#pragma once

#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"
#include "Tamzil_Host/Preview/PreviewLocalTrust.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::host {

class PreviewLocalSession : public std::enable_shared_from_this<PreviewLocalSession> {
public:
    static constexpr std::size_t idlePerOrigin = 8;
    // The local request's time-out, read once as an exchange starts: the request's writing and
    // its answer's head (interim answers included) come within it, and so must a body read whole
    // (PreviewExchangeDeadline); a body relayed as it arrives has the idle limit of each read.
    static constexpr std::chrono::seconds requestTimeLimit{60};
    // Interim answers taken before the final head. A server sends one "100 Continue" and a few
    // "103 Early Hints"; one that sends more answers nothing.
    static constexpr int mostInterimAnswers = 32;

    // Told, on the caller's executor, of the connection the request goes out on, and of nullptr
    // once its answer's head arrived or the attempt failed: a watcher may shut it down meanwhile.
    using ConnectionWatch = std::function<void(PreviewLocalConnection*)>;

    explicit PreviewLocalSession(std::shared_ptr<PreviewLocalTrust> trust);

    // Sends the request and reads the answer's final head (up to mostInterimAnswers interim answers skipped); redirects
    // are never followed. A pooled connection the server closed is replaced; once written to
    // one, only an idempotent request is sent again. Each connection's stream runs on a strand
    // of its own, whatever executor the caller runs on.
    // Throws PreviewLocalError (unreachable, refused address, TLS, an idle limit of the opening, the
    // request's time-out, endless interim answers).
    boost::asio::awaitable<std::unique_ptr<PreviewLocalExchange>> start(PreviewLocalRequest request,
                                                                      ConnectionWatch watch = {});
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
        bool endlessInterim = false;  // more than mostInterimAnswers came before a final head
        std::string failure() const;
    };

    std::unique_ptr<PreviewLocalConnection> takeIdle(const std::string& originKey);
    using Deadline = std::chrono::steady_clock::time_point;
    static boost::asio::awaitable<Attempt> attemptOn(PreviewLocalConnection& connection, const WireRequest& wire,
                                                     const ConnectionWatch& watch, Deadline deadline);
    // Runs on the connection's executor.
    static boost::asio::awaitable<Attempt> sendAndReadHead(PreviewLocalConnection& connection, const WireRequest& wire,
                                                           Deadline deadline);

    std::shared_ptr<PreviewLocalTrust> trust_;
    mutable std::mutex mutex_;
    bool invalidated_ = false;
    std::map<std::string, std::vector<std::unique_ptr<PreviewLocalConnection>>> idle_;
};

}  // namespace tamzil::host
