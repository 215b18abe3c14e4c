// Frames HTTP answers as gateway messages, each awaited before the next so one answer stays in order.
#include "Tamzil_Host/Preview/PreviewFraming.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
namespace preview = tamzil::v1::preview;

namespace {

// A chunk's send: whether it was written, and its data's room.
struct PreviewSentChunk {
    bool written = false;
    std::string room;
};

asio::awaitable<PreviewSentChunk> previewSendChunk(std::string sessionId, std::string data, bool endOfStream,
                                                   PreviewFraming::Writer writer) {
    PreviewStreamWriter::ClientMessage message;
    auto& chunk = *message.mutable_http_body_chunk();
    chunk.set_session_id(std::move(sessionId));
    chunk.set_data(std::move(data));
    chunk.set_end_of_stream(endOfStream);
    PreviewSentChunk sent;
    sent.written = co_await writer->sendKeeping(message);
    sent.room = std::move(*message.mutable_http_body_chunk()->mutable_data());
    co_return sent;
}

}  // namespace

asio::awaitable<bool> PreviewFraming::sendResponse(std::string sessionId, preview::PreviewResponse response,
                                                   Writer writer) {
    if (!response.streaming() && response.body().size() > largestSingleBody) {
        // One message over the stream's limit would end the stream, and every answer on it.
        std::string body = std::move(*response.mutable_body());
        response.clear_body();
        response.set_streaming(true);
        const bool headWritten = co_await sendHead(sessionId, std::move(response), writer);
        if (!headWritten) co_return false;
        co_return co_await sendBodyInChunks(std::move(sessionId), std::move(body), std::move(writer));
    }
    co_return co_await sendHead(std::move(sessionId), std::move(response), std::move(writer));
}

asio::awaitable<bool> PreviewFraming::sendHead(std::string sessionId, preview::PreviewResponse response, Writer writer) {
    PreviewStreamWriter::ClientMessage message;
    auto& wrapped = *message.mutable_http_response();
    wrapped.set_session_id(std::move(sessionId));
    *wrapped.mutable_response() = std::move(response);
    co_return co_await writer->send(std::move(message));
}

asio::awaitable<std::string> PreviewFraming::sendChunk(std::string sessionId, std::string data, bool endOfStream,
                                                       Writer writer) {
    auto sent = co_await previewSendChunk(std::move(sessionId), std::move(data), endOfStream, std::move(writer));
    co_return std::move(sent.room);
}

asio::awaitable<PreviewFraming::SentWhileReading> PreviewFraming::sendChunkWhileReading(
    std::string sessionId, std::string data, Writer writer, asio::awaitable<std::string> reading) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, sendFailure, sent, readFailure, piece] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, previewSendChunk(std::move(sessionId), std::move(data), false, std::move(writer)),
                           asio::deferred),
            asio::co_spawn(executor, std::move(reading), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    if (sendFailure) std::rethrow_exception(sendFailure);
    if (readFailure) std::rethrow_exception(readFailure);
    co_return SentWhileReading{std::move(sent.room), std::move(piece), sent.written};
}

asio::awaitable<bool> PreviewFraming::sendBodyInChunks(std::string sessionId, std::string body, Writer writer) {
    for (std::size_t offset = 0; offset < body.size(); offset += chunkBytes) {
        auto slice = body.substr(offset, std::min(chunkBytes, body.size() - offset));
        const auto sent = co_await previewSendChunk(sessionId, std::move(slice), false, writer);
        if (!sent.written) co_return false;
    }
    std::string end;
    const auto sent = co_await previewSendChunk(std::move(sessionId), std::move(end), true, std::move(writer));
    co_return sent.written;
}

preview::PreviewResponse PreviewFraming::gatewayErrorResponse(unsigned status, std::string_view code,
                                                              std::string_view message) {
    preview::PreviewResponse response;
    response.set_status(status);
    response.add_header_lines("content-type: text/plain");
    response.add_header_lines("x-tamzil-gateway-error: " + std::string(code));
    response.set_body(std::string(message));
    response.set_streaming(false);
    return response;
}

preview::PreviewResponse PreviewFraming::head(unsigned status, const std::vector<std::string>& lines, bool streaming) {
    preview::PreviewResponse response;
    response.set_status(status);
    for (const auto& line : lines) response.add_header_lines(line);
    response.set_streaming(streaming);
    return response;
}

}  // namespace tamzil::host
