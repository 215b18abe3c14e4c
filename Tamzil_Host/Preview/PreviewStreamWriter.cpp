// Writes gateway messages through the connection's request writer; failures are printed and swallowed.
#include "Tamzil_Host/Preview/PreviewStreamWriter.hpp"

#include "Platform/SystemLog/StandardOutputLine.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

// The hop onto the writer's strand is not bound to the caller's cancellation (the service's loop
// awaits it under its own): Boost 1.81's co_spawn forwards a cancellation to another executor by a
// bare pointer into the caller's slot, and the caller, resumed by the finished hop first, frees it.
// Neither hop waits on anything but the request writer, which the stream's end fails anyway.
auto previewOwnHop() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace

void printPreviewLine(const std::string& line) { platform::StandardOutputLine::write(line); }

PreviewStreamWriter::PreviewStreamWriter(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {}

asio::awaitable<void> PreviewStreamWriter::installWriter(proto::PreviewGateway::RequestWriter writer) {
    auto installing = asio::co_spawn(strand_, installOnStrand(shared_from_this(), std::move(writer)), previewOwnHop());
    co_await std::move(installing);
}

asio::awaitable<void> PreviewStreamWriter::installOnStrand([[maybe_unused]] std::shared_ptr<PreviewStreamWriter> self,
                                                           proto::PreviewGateway::RequestWriter writer) {
    writer_.emplace(std::move(writer));
    co_return;
}

asio::awaitable<bool> PreviewStreamWriter::send(ClientMessage message) {
    // Awaited here: the message lives in this frame.
    co_return co_await sendKeeping(message);
}

asio::awaitable<bool> PreviewStreamWriter::sendKeeping(ClientMessage& message) {
    try {
        auto sending = asio::co_spawn(strand_, sendOnStrand(std::move(message)), previewOwnHop());
        auto sent = co_await std::move(sending);
        message = std::move(sent.message);
        co_return sent.written;
    } catch (const std::exception& error) {
        printPreviewLine(std::string("[Preview] stream write failed: ") + error.what());
        co_return false;
    }
}

asio::awaitable<PreviewStreamWriter::Sent> PreviewStreamWriter::sendOnStrand(ClientMessage message) {
    Sent sent;
    if (!writer_) {
        printPreviewLine("[Preview] stream write dropped: writer unavailable");
        co_return sent;
    }
    const auto writer = *writer_;
    co_await writer.write(message);
    sent.written = true;
    sent.message = std::move(message);
    co_return sent;
}

}  // namespace tamzil::host
