// Relays the gateway's HTTP requests to local development servers and their answers back, whole or streamed.
#pragma once

#include "Tamzil_Host/Preview/PreviewFraming.hpp"
#include "Tamzil_Host/Preview/PreviewInstallRoutes.hpp"
#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"
#include "Tamzil_Host/Preview/PreviewRelayEnd.hpp"
#include "Tamzil_Host/Preview/PreviewSessionCache.hpp"

#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

class PreviewLocalProxy {
public:
    static constexpr std::size_t wholeBodyLimit = 1'048'576;
    static constexpr std::size_t eventStreamFlushBytes = 4096;

    // Lets the end of its stream stop a relay, install downloads included: it writes nothing more,
    // and what it waits on locally ends at once.
    using RelayEnd = PreviewRelayEnd;

    // The install routes' artifact reads run on the runner given, or on one of their own.
    PreviewLocalProxy(PreviewSessionCache& sessions, std::shared_ptr<InstallDownloadHandlers> installHandlers,
                      std::shared_ptr<DiskWorkRunner> diskWork = nullptr);

    // Answers the request on the writer; never throws. A relay given an end stops at it.
    boost::asio::awaitable<void> handleHttpRequest(tamzil::v1::preview::PreviewRequest request,
                                                   PreviewFraming::Writer writer,
                                                   std::shared_ptr<RelayEnd> end = nullptr);

    static bool isStaticAssetRequest(const tamzil::v1::preview::PreviewRequest& request);
    // Whether the answer is relayed as it arrives (absent: the answer is not HTTP).
    static bool shouldStream(const boost::beast::http::response_header<>* response, const std::string& method);
    static bool isEventStream(const boost::beast::http::response_header<>* response);

    // The local request the gateway request asks for (method, headers, body).
    static PreviewLocalRequest localRequest(const tamzil::v1::preview::PreviewRequest& request, PreviewLocalUrl url);

private:
    boost::asio::awaitable<void> proxyHttp(tamzil::v1::preview::PreviewRequest request, PreviewLocalUrl url,
                                           PreviewFraming::Writer writer, std::shared_ptr<RelayEnd> end);
    // A body read up to just past the whole-body limit, its end, or the failure that cut it.
    struct Gathered {
        std::string bytes;
        bool ended = false;
        std::optional<std::string> failure;
    };
    // How a streamed answer begins and ends (an empty end chunk when its chunks are all full ones).
    struct StreamedHead {
        std::string sessionId;
        unsigned status = 0;
        std::vector<std::string> lines;
        bool eventStream = false;
        bool emptyEnd = false;
        std::shared_ptr<RelayEnd> end;
    };

    boost::asio::awaitable<void> fetchBuffered(PreviewLocalExchange& exchange, const PreviewLocalRequest& local,
                                               const tamzil::v1::preview::PreviewRequest& request,
                                               PreviewFraming::Writer writer, std::shared_ptr<RelayEnd> end);
    boost::asio::awaitable<void> relay(PreviewLocalExchange& exchange, const PreviewLocalRequest& local,
                                       const tamzil::v1::preview::PreviewRequest& request, PreviewFraming::Writer writer,
                                       std::shared_ptr<RelayEnd> end);
    static boost::asio::awaitable<Gathered> gather(PreviewLocalExchange& exchange);
    // The relay's stream ended: there is no one left to answer.
    static bool endedBy(const std::shared_ptr<RelayEnd>& end) { return RelayEnd::endedBy(end); }
    // Sends the head, then `first` and the rest of the body as it arrives.
    static boost::asio::awaitable<void> streamBody(StreamedHead head, PreviewLocalExchange& exchange, std::string first,
                                                   PreviewFraming::Writer writer);

    PreviewSessionCache& sessions_;
    PreviewInstallRoutes install_;
};

}  // namespace tamzil::host
