// The WebSocket sessions the gateway carries on its stream: open, frames both ways, close.
#pragma once

#include "Tamzil_Host/Preview/PreviewLocalWebSocket.hpp"
#include "Tamzil_Host/Preview/PreviewSessionCache.hpp"
#include "Tamzil_Host/Preview/PreviewStreamWriter.hpp"
#include "Tamzil_Host/Preview/PreviewTargets.hpp"
#include "tamzil/v1/preview/preview.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tamzil::host {

// Every operation and pump runs on the owner's strand.
class PreviewWebSockets : public std::enable_shared_from_this<PreviewWebSockets> {
public:
    using CurrentWriter = std::function<std::shared_ptr<PreviewStreamWriter>()>;

    // Bytes of gateway messages that may wait per socket for the local server; past it the session ends with 1009.
    static constexpr std::size_t queueLimitBytes = 32 * 1024 * 1024;
    // What a waiting message costs besides its bytes, so that empty messages count too.
    static constexpr std::size_t queuedMessageCost = 64;
    static constexpr const char* queueFullText = "local server is not reading the messages sent to it";

    // The queue limit is queueLimitBytes but for tests.
    PreviewWebSockets(boost::asio::strand<boost::asio::any_io_executor> strand, PreviewSessionCache& sessions,
                      CurrentWriter currentWriter, std::size_t queueLimit = queueLimitBytes);

    // Registers the session on the current stream and acknowledges it there; the local upgrade goes
    // on in the session's pump. Without a stream nothing opens. A session writes only to its stream.
    boost::asio::awaitable<void> openWebSocket(tamzil::v1::preview::PreviewWsOpen open);
    void forwardFrameToLocal(tamzil::v1::preview::PreviewWsFrame frame);
    void closeWebSocket(tamzil::v1::preview::PreviewWsClose close);
    // Every local socket closed with 1001 (the stream stopped); the gateway hears nothing more of them.
    void closeAll();
    // The same for the sessions the stream of `writer` opened (that stream ended).
    void closeStream(const std::shared_ptr<PreviewStreamWriter>& writer);
    std::size_t count() const;

    // The local upgrade request a ws_open asks for; nullopt with the refusal's reason.
    struct LocalOpen {
        PreviewLocalUrl url;
        PreviewHeaderFields fields;
    };
    static std::optional<LocalOpen> localOpen(const tamzil::v1::preview::PreviewWsOpen& open,
                                              const std::optional<PreviewOrigins>& origins, std::string& refusal);

private:
    struct Session;

    boost::asio::awaitable<void> pump(std::shared_ptr<Session> session, LocalOpen local);
    // Writes the session's waiting messages in order, one at a time, while it stays open.
    boost::asio::awaitable<void> drainToLocal(std::shared_ptr<Session> session);
    void startDraining(const std::shared_ptr<Session>& session);
    // The local server stopped taking messages: the gateway hears 1009, the local connection is dropped.
    void endOverfull(const std::shared_ptr<Session>& session);
    static boost::asio::awaitable<void> sendWebSocketClose(std::shared_ptr<Session> session, std::uint32_t code,
                                                           std::string reason);
    static boost::asio::awaitable<void> acknowledge(std::shared_ptr<PreviewStreamWriter> writer, std::string sessionId,
                                                    std::uint32_t code, std::string reason);
    void end(std::shared_ptr<Session> session, std::uint32_t code, std::string reason);
    // Ends the session with 1001 because its stream is gone: nothing more goes to the gateway.
    void endWithStream(const std::shared_ptr<Session>& session);
    // Only the session's own entry; true when it was still registered.
    bool removeOwn(const std::shared_ptr<Session>& session);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    PreviewSessionCache& sessions_;
    CurrentWriter currentWriter_;
    std::size_t queueLimit_;
    std::map<std::string, std::shared_ptr<Session>> wsSessions_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace tamzil::host
