// Relays the gateway's HTTP requests to local development servers and their answers back, whole or streamed.
#pragma once

#include "Tamzil_Host/Preview/PreviewFraming.hpp"
#include "Tamzil_Host/Preview/PreviewInstallRoutes.hpp"
#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"
#include "Tamzil_Host/Preview/PreviewSessionCache.hpp"

#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class PreviewLocalProxy {
public:
    static constexpr std::size_t wholeBodyLimit = 1'048'576;
    static constexpr std::size_t eventStreamFlushBytes = 4096;

    PreviewLocalProxy(PreviewSessionCache& sessions, std::shared_ptr<InstallDownloadHandlers> installHandlers);

    // Answers the request on the writer; never throws.
    boost::asio::awaitable<void> handleHttpRequest(tamzil::v1::preview::PreviewRequest request,
                                                   PreviewFraming::Writer writer);

    static bool isStaticAssetRequest(const tamzil::v1::preview::PreviewRequest& request);
    // Whether the answer is relayed as it arrives (absent: the answer is not HTTP).
    static bool shouldStream(const boost::beast::http::response_header<>* response, const std::string& method);
    static bool isEventStream(const boost::beast::http::response_header<>* response);

    // The local request the gateway request asks for (method, headers, body).
    static PreviewLocalRequest localRequest(const tamzil::v1::preview::PreviewRequest& request, PreviewLocalUrl url);

private:
    boost::asio::awaitable<void> proxyHttp(tamzil::v1::preview::PreviewRequest request, PreviewLocalUrl url,
                                           PreviewFraming::Writer writer);
    boost::asio::awaitable<void> fetchBuffered(PreviewLocalExchange& exchange, const PreviewLocalRequest& local,
                                               const tamzil::v1::preview::PreviewRequest& request,
                                               PreviewFraming::Writer writer);
    boost::asio::awaitable<void> relay(PreviewLocalExchange& exchange, const PreviewLocalRequest& local,
                                       const tamzil::v1::preview::PreviewRequest& request, PreviewFraming::Writer writer);
    // The whole body, or nullopt with the failure's description.
    static boost::asio::awaitable<std::optional<std::string>> readWhole(PreviewLocalExchange& exchange, std::string& failure);
    static boost::asio::awaitable<void> streamBody(std::string sessionId, unsigned status, std::vector<std::string> lines,
                                                   PreviewLocalExchange& exchange, bool eventStream,
                                                   PreviewFraming::Writer writer);

    PreviewSessionCache& sessions_;
    PreviewInstallRoutes install_;
};

}  // namespace tamzil::host
