// How one HTTP answer travels on the gateway stream: a single response, or a head, body chunks and an end chunk.
#pragma once

#include "Tamzil_Host/Preview/PreviewStreamWriter.hpp"
#include "tamzil/v1/preview/preview.pb.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tamzil::host {

class PreviewFraming {
public:
    static constexpr std::size_t chunkBytes = 524'288;
    // Bodies above this go as a head and chunks even when asked for whole: the stream
    // carries messages of at most 64 MiB, head and framing included.
    static constexpr std::size_t largestSingleBody = 63 * 1024 * 1024;
    using Writer = std::shared_ptr<PreviewStreamWriter>;

    // Each gives whether its messages were written (false: the stream is gone).
    static boost::asio::awaitable<bool> sendResponse(std::string sessionId, tamzil::v1::preview::PreviewResponse response,
                                                     Writer writer);
    // The http_response message as it is.
    static boost::asio::awaitable<bool> sendHead(std::string sessionId, tamzil::v1::preview::PreviewResponse response,
                                                 Writer writer);
    // Gives the data's room back (emptied or not), for the next chunk to be read into.
    static boost::asio::awaitable<std::string> sendChunk(std::string sessionId, std::string data, bool endOfStream,
                                                         Writer writer);
    struct SentWhileReading {
        std::string spent;  // the chunk's room
        std::string piece;
        bool written = false;
    };
    // Sends a body chunk (not the last) while `reading` reads the next piece, so that neither
    // waits for the other; gives back the chunk's room, the piece and whether the chunk was
    // written, or, once the chunk is sent, rethrows the read's failure.
    static boost::asio::awaitable<SentWhileReading> sendChunkWhileReading(
        std::string sessionId, std::string data, Writer writer, boost::asio::awaitable<std::string> reading);
    // Slices of at most chunkBytes, then an empty end chunk.
    static boost::asio::awaitable<bool> sendBodyInChunks(std::string sessionId, std::string body, Writer writer);
    // A plain-text answer carrying the failure code in "x-tamzil-gateway-error".
    static tamzil::v1::preview::PreviewResponse gatewayErrorResponse(unsigned status, std::string_view code,
                                                                     std::string_view message);
    // A head of a streamed answer: status and lines, empty body.
    static tamzil::v1::preview::PreviewResponse head(unsigned status, const std::vector<std::string>& lines,
                                                     bool streaming);
};

}  // namespace tamzil::host
