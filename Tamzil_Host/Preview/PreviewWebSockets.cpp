// Relays WebSocket sessions between the gateway stream and local servers, one pump per session.
#include "Tamzil_Host/Preview/PreviewWebSockets.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Preview/PreviewTargets.hpp"
#include "tamzil/v1/preview_gateway/preview_gateway.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <vector>

namespace tamzil::host {

namespace asio = boost::asio;
namespace preview = tamzil::v1::preview;

struct PreviewWebSockets::Session {
    std::string sessionId;
    // The stream that opened the session: its frames and its close go there, never to a later stream.
    std::shared_ptr<PreviewStreamWriter> writer;
    bool streamGone = false;
    std::unique_ptr<PreviewLocalWebSocket> socket;
    bool closed = false;
    // Set when the host ends the socket (the gateway's close, a stop, a repeated id, a full queue).
    bool hostCancelled = false;
    std::optional<std::pair<std::uint16_t, std::string>> pendingClose;
    // The close the gateway is told of when the host ended the session for its own reason.
    std::optional<std::pair<std::uint32_t, std::string>> endReport;
    // Gateway messages not yet handed to the local socket, in arrival order, and what they cost.
    std::deque<PreviewLocalWebSocket::Message> waiting;
    std::size_t waitingBytes = 0;
    bool draining = false;
};

namespace {

// The error's own message: what() of a Boost system error adds the source location of the throw.
std::string previewCloseReason(const std::exception& error) {
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace

PreviewWebSockets::PreviewWebSockets(asio::strand<asio::any_io_executor> strand, PreviewSessionCache& sessions,
                                     CurrentWriter currentWriter, std::size_t queueLimit)
    : strand_(std::move(strand)), sessions_(sessions), currentWriter_(std::move(currentWriter)), queueLimit_(queueLimit) {}

std::size_t PreviewWebSockets::count() const { return count_.load(); }

std::optional<PreviewWebSockets::LocalOpen> PreviewWebSockets::localOpen(const preview::PreviewWsOpen& open,
                                                                          const std::optional<PreviewOrigins>& origins,
                                                                          std::string& refusal) {
    if (!origins) {
        refusal = "invalid target";
        return std::nullopt;
    }
    auto url = PreviewLocalUrl::join(origins->ws, open.path().empty() ? "/" : open.path());
    if (!url) {
        refusal = "invalid path";
        return std::nullopt;
    }
    LocalOpen local{std::move(*url), {}};
    const std::vector<std::string> lines(open.header_lines().begin(), open.header_lines().end());
    PreviewHeaderRules::forwardHeaderLines(lines, PreviewHeaderRules::webSocketStrippedHeaders(), local.fields);
    PreviewHeaderRules::applyForwardedHeaders(local.fields, lines);
    std::string protocols;
    for (const auto& protocol : open.subprotocols()) protocols += (protocols.empty() ? "" : ", ") + protocol;
    if (!protocols.empty()) local.fields.set("Sec-WebSocket-Protocol", protocols);
    return local;
}

asio::awaitable<void> PreviewWebSockets::openWebSocket(preview::PreviewWsOpen open) {
    auto writer = currentWriter_();
    // The stream that asked is gone: no one would hear of the session.
    if (!writer) co_return;
    if (open.session_id().empty()) {
        co_await acknowledge(std::move(writer), "", 1011, "missing session_id");
        co_return;
    }
    std::string refusal;
    const auto origins = co_await resolvePreviewTargetBounded(open.target());
    auto local = localOpen(open, origins, refusal);
    if (!local) {
        co_await acknowledge(std::move(writer), open.session_id(), 1008, refusal);
        co_return;
    }
    // A repeated id ends the earlier socket first.
    if (const auto earlier = wsSessions_.find(open.session_id()); earlier != wsSessions_.end())
        end(earlier->second, 1000, "");
    auto session = std::make_shared<Session>();
    session->sessionId = open.session_id();
    session->writer = writer;
    wsSessions_[session->sessionId] = session;
    count_ = wsSessions_.size();
    asio::co_spawn(strand_, pump(session, std::move(*local)), asio::detached);
    co_await acknowledge(std::move(writer), open.session_id(), 0, "");
}

asio::awaitable<void> PreviewWebSockets::acknowledge(std::shared_ptr<PreviewStreamWriter> writer, std::string sessionId,
                                                     std::uint32_t code, std::string reason) {
    proto::PreviewGateway::ClientMessage message;
    auto& ack = *message.mutable_ws_open_ack();
    ack.set_session_id(std::move(sessionId));
    ack.mutable_ack()->set_close_code(code);
    ack.mutable_ack()->set_close_reason(std::move(reason));
    co_await writer->send(std::move(message));
}

void PreviewWebSockets::forwardFrameToLocal(preview::PreviewWsFrame frame) {
    const auto found = wsSessions_.find(frame.session_id());
    if (found == wsSessions_.end() || found->second->closed) return;
    PreviewLocalWebSocket::Message message;
    if (frame.type() == preview::WS_FRAME_TYPE_TEXT)
        message = {true, platform::UnicodeText::replacingIllFormedSequences(frame.data())};
    else if (frame.type() == preview::WS_FRAME_TYPE_BINARY)
        message = {false, std::move(*frame.mutable_data())};
    else
        return;
    const auto session = found->second;
    const std::size_t cost = message.data.size() + queuedMessageCost;
    // One message always goes on when none waits, whatever its size.
    if (!session->waiting.empty() && session->waitingBytes + cost > queueLimit_) return endOverfull(session);
    session->waitingBytes += cost;
    session->waiting.push_back(std::move(message));
    startDraining(session);
}

void PreviewWebSockets::startDraining(const std::shared_ptr<Session>& session) {
    if (session->draining || !session->socket || session->waiting.empty()) return;
    session->draining = true;
    asio::co_spawn(strand_, drainToLocal(session), asio::detached);
}

asio::awaitable<void> PreviewWebSockets::drainToLocal(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    std::optional<std::string> failure;
    while (!session->closed && !session->waiting.empty()) {
        auto message = std::move(session->waiting.front());
        session->waiting.pop_front();
        session->waitingBytes -= message.data.size() + queuedMessageCost;
        try {
            co_await session->socket->write(std::move(message));
        } catch (const std::exception& error) {
            failure = previewCloseReason(error);
            break;
        }
    }
    session->draining = false;
    if (!failure || session->closed) co_return;
    session->closed = true;
    removeOwn(session);
    co_await sendWebSocketClose(session, 1011, *failure);
}

void PreviewWebSockets::endOverfull(const std::shared_ptr<Session>& session) {
    session->endReport.emplace(1009, queueFullText);
    session->closed = true;
    session->hostCancelled = true;
    removeOwn(session);
    session->waiting.clear();
    session->waitingBytes = 0;
    // A close frame would wait behind what the server does not read; the pump reports once the socket is gone.
    if (session->socket) session->socket->abort();
}

void PreviewWebSockets::closeWebSocket(preview::PreviewWsClose close) {
    const auto found = wsSessions_.find(close.session_id());
    if (found == wsSessions_.end() || found->second->closed) return;
    end(found->second, close.code(), std::move(*close.mutable_reason()));
}

void PreviewWebSockets::closeAll() {
    auto closing = std::move(wsSessions_);
    wsSessions_.clear();
    for (auto& [id, session] : closing) endWithStream(session);
    count_ = 0;
}

void PreviewWebSockets::closeStream(const std::shared_ptr<PreviewStreamWriter>& writer) {
    std::vector<std::shared_ptr<Session>> closing;
    for (const auto& [id, session] : wsSessions_)
        if (session->writer == writer) closing.push_back(session);
    for (const auto& session : closing) endWithStream(session);
}

void PreviewWebSockets::endWithStream(const std::shared_ptr<Session>& session) {
    session->streamGone = true;
    end(session, 1001, "");
}

void PreviewWebSockets::end(std::shared_ptr<Session> session, std::uint32_t code, std::string reason) {
    session->closed = true;
    session->hostCancelled = true;
    removeOwn(session);
    const auto wireCode = PreviewLocalWebSocket::wireCloseCode(code);
    if (session->socket) session->socket->close(wireCode, std::move(reason));
    else session->pendingClose.emplace(wireCode, std::move(reason));
}

bool PreviewWebSockets::removeOwn(const std::shared_ptr<Session>& session) {
    const auto found = wsSessions_.find(session->sessionId);
    if (found == wsSessions_.end() || found->second != session) return false;
    wsSessions_.erase(found);
    count_ = wsSessions_.size();
    return true;
}

asio::awaitable<void> PreviewWebSockets::pump(std::shared_ptr<Session> session, LocalOpen local) {
    auto self = shared_from_this();
    boost::asio::ssl::context* tls = nullptr;
    std::string failure;
    try {
        // The authority's read past its bound ends this session as a failed open does.
        if (local.url.secure()) {
            std::shared_ptr<PreviewLocalTrust> trust = sessions_.sharedTrust();
            std::string host = local.url.host;
            tls = co_await PreviewLocalTrust::contextFor(std::move(trust), std::move(host));
        }
        session->socket = co_await PreviewLocalWebSocket::open(local.url, tls, std::move(local.fields));
    } catch (const std::exception& error) {
        failure = previewCloseReason(error);
    }
    if (session->socket && session->endReport) session->socket->abort();
    if (session->socket && session->pendingClose) {
        session->socket->close(session->pendingClose->first, std::move(session->pendingClose->second));
        session->pendingClose.reset();
    }
    startDraining(session);
    while (session->socket) {
        PreviewLocalWebSocket::Message message;
        try {
            message = co_await session->socket->read();
        } catch (const std::exception& error) {
            failure = previewCloseReason(error);
            break;
        }
        proto::PreviewGateway::ClientMessage frame;
        auto& out = *frame.mutable_ws_frame();
        out.set_session_id(session->sessionId);
        out.set_type(message.text ? preview::WS_FRAME_TYPE_TEXT : preview::WS_FRAME_TYPE_BINARY);
        out.set_data(std::move(message.data));
        if (session->streamGone) break;
        co_await session->writer->send(std::move(frame));
        // Closed while the frame went out: the session still ends below, and says so.
        if (session->closed) break;
    }
    std::uint32_t code = session->hostCancelled ? 1000 : 1006;
    if (session->endReport) {
        code = session->endReport->first;
        failure = session->endReport->second;
    }
    session->closed = true;
    session->waiting.clear();
    session->waitingBytes = 0;
    // A session that a repeated open replaced says nothing: the id is the newer session's now.
    if (!removeOwn(session) && wsSessions_.contains(session->sessionId)) co_return;
    co_await sendWebSocketClose(session, code, failure);
}

asio::awaitable<void> PreviewWebSockets::sendWebSocketClose(std::shared_ptr<Session> session, std::uint32_t code,
                                                            std::string reason) {
    if (session->streamGone) co_return;
    proto::PreviewGateway::ClientMessage message;
    auto& close = *message.mutable_ws_close();
    close.set_session_id(session->sessionId);
    close.set_code(code);
    close.set_reason(std::move(reason));
    co_await session->writer->send(std::move(message));
}

}  // namespace tamzil::host
