// The one way messages reach the preview gateway: the current connection's request writer, held on a strand.
#pragma once

#include "TamzilProto/PreviewGateway.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

// A "[Preview] …" diagnostic line on standard output (not the structured log).
void printPreviewLine(const std::string& line);

// One per connection attempt. Handlers keep it while they run; before the request
// side is open and after the stream ended, messages are dropped or fail softly.
class PreviewStreamWriter : public std::enable_shared_from_this<PreviewStreamWriter> {
public:
    using ClientMessage = proto::PreviewGateway::ClientMessage;

    explicit PreviewStreamWriter(boost::asio::any_io_executor executor);

    // The stream client's one assignment, once the request side is open.
    boost::asio::awaitable<void> installWriter(proto::PreviewGateway::RequestWriter writer);
    // True when the message was written; never throws.
    boost::asio::awaitable<bool> send(ClientMessage message);
    // The same, giving the message back afterwards, so that its room (a chunk's data) is reused.
    boost::asio::awaitable<bool> sendKeeping(ClientMessage& message);

private:
    struct Sent {
        bool written = false;
        ClientMessage message;
    };
    // On the strand; `self` keeps the writer alive while it runs.
    boost::asio::awaitable<void> installOnStrand(std::shared_ptr<PreviewStreamWriter> self,
                                                 proto::PreviewGateway::RequestWriter writer);
    boost::asio::awaitable<Sent> sendOnStrand(ClientMessage message);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::optional<proto::PreviewGateway::RequestWriter> writer_;
};

}  // namespace tamzil::host
