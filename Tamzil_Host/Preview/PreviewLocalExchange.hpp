// One HTTP exchange with a local server: its answer's head at once, its body decoded as it arrives.
#pragma once

#include "Tamzil_Host/Preview/PreviewBodyInflater.hpp"
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Preview/PreviewLocalConnection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class PreviewLocalSession;

struct PreviewLocalRequest {
    std::string method = "GET";
    PreviewLocalUrl url;
    PreviewHeaderFields headers;
    std::string body;
};

class PreviewLocalExchange {
public:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    PreviewLocalExchange(std::shared_ptr<PreviewLocalSession> session, std::unique_ptr<PreviewLocalConnection> connection,
                         std::unique_ptr<Parser> parser);
    // A finished exchange gives its connection back to the session for reuse.
    ~PreviewLocalExchange();
    PreviewLocalExchange(const PreviewLocalExchange&) = delete;
    PreviewLocalExchange& operator=(const PreviewLocalExchange&) = delete;

    unsigned status() const;
    const boost::beast::http::response_header<>& head() const;

    // The next decoded bytes of the body; empty once it ended. Throws PreviewLocalError.
    boost::asio::awaitable<std::string> next();
    boost::asio::awaitable<std::string> readAll();

private:
    boost::asio::awaitable<std::string> readEncoded();

    std::shared_ptr<PreviewLocalSession> session_;
    std::unique_ptr<PreviewLocalConnection> connection_;
    std::unique_ptr<Parser> parser_;
    std::unique_ptr<PreviewBodyInflater> inflater_;
    std::optional<std::string> pendingFailure_;
};

}  // namespace tamzil::host
