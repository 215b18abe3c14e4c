// Runs the gateway stream: one loop of connection attempts with a doubling back-off, and one task per received frame.
#include "Tamzil_Host/Preview/PreviewService.hpp"

#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Preview/PreviewBackoffTimer.hpp"
#include "Tamzil_Host/Preview/PreviewGatewayChannel.hpp"
#include "TamzilProto/PreviewGatewayClient.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>

namespace tamzil::host {

namespace asio = boost::asio;
using ServerMessage = proto::PreviewGateway::ServerMessage;
using ClientMessage = proto::PreviewGateway::ClientMessage;

namespace {

// How long the request side stays open: the stream's writers use it meanwhile.
constexpr std::chrono::hours previewRequestSideOpen{24 * 365};

}  // namespace

// One run loop: its cancellation and its back-off wait. A loop's clean-up touches
// the service's fields only while they still belong to it.
struct PreviewService::Loop {
    asio::cancellation_signal signal;
    bool cancelled = false;
    std::shared_ptr<PreviewBackoffTimer> sleep;
};

// The HTTP relays of one stream: ended together when the stream ends, so none relays into a dead stream.
struct PreviewService::Relays {
    std::map<std::uint64_t, std::shared_ptr<PreviewLocalProxy::RelayEnd>> running;
    std::uint64_t nextId = 0;
    bool ended = false;
};

std::shared_ptr<PreviewService> PreviewService::create(Dependencies dependencies) {
    auto service = std::shared_ptr<PreviewService>(new PreviewService(std::move(dependencies)));
    // Weak: a session's pump may outlive the service.
    service->webSockets_ = std::make_shared<PreviewWebSockets>(
        service->strand_, *service->deps_.sessions, [weak = std::weak_ptr<PreviewService>(service)] {
            const auto self = weak.lock();
            return self ? self->currentWriter() : nullptr;
        });
    return service;
}

PreviewService::Dependencies PreviewService::hostDependencies(
    asio::any_io_executor executor, std::function<std::optional<std::string>()> signedInUser,
    std::function<asio::awaitable<std::optional<std::string>>()> deviceToken, std::string hostDeviceId,
    std::shared_ptr<InstallDownloadHandlers> installHandlers, std::shared_ptr<DiskWorkRunner> diskWork) {
    Dependencies d;
    d.executor = std::move(executor);
    d.signedInUser = std::move(signedInUser);
    d.deviceToken = std::move(deviceToken);
    d.hostDeviceId = std::move(hostDeviceId);
    d.gatewayAddress = PreviewGatewaySettings::addressText();
    d.extraTrustAnchorPem = PreviewGatewaySettings::extraTrustAnchorPem();
    d.proxy = std::make_shared<PreviewLocalProxy>(PreviewSessionCache::shared(), std::move(installHandlers), std::move(diskWork));
    return d;
}

PreviewService::PreviewService(Dependencies dependencies)
    : deps_(std::move(dependencies)), strand_(asio::make_strand(deps_.executor)) {}

void PreviewService::start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->startOnStrand(); });
}

void PreviewService::stop() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->stopOnStrand(); });
}

std::string PreviewService::statusText() const {
    std::lock_guard lock(mutex_);
    return statusText_;
}

std::optional<std::string> PreviewService::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

std::int64_t PreviewService::nextBackoffMs() const {
    std::lock_guard lock(mutex_);
    return nextBackoffMs_;
}

void PreviewService::setStatus(std::string text, std::optional<std::optional<std::string>> error) {
    {
        std::lock_guard lock(mutex_);
        statusText_ = std::move(text);
        if (error) lastError_ = *error;
    }
    if (deps_.changed) deps_.changed();
}

void PreviewService::print(const std::string& line) const {
    if (deps_.print) deps_.print(line);
    else printPreviewLine(line);
}

std::string PreviewService::gatewayName() const {
    const auto address = PreviewGatewaySettings::parse(deps_.gatewayAddress);
    if (!address) return deps_.gatewayAddress;
    return address->host + ":" + std::to_string(address->port);
}

void PreviewService::startOnStrand() {
    if (task_) {
        // A waiting loop reconnects at once; a connected one is left alone.
        if (task_->sleep) task_->sleep->cancel();
        return;
    }
    if (!deps_.signedInUser()) {
        setStatus("not signed in");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        nextBackoffMs_ = firstBackoffMs;
    }
    setStatus("connecting\u2026", std::optional<std::string>());
    task_ = std::make_shared<Loop>();
    asio::co_spawn(strand_, runLoop(task_), asio::bind_cancellation_slot(task_->signal.slot(), asio::detached));
}

void PreviewService::stopOnStrand() {
    if (task_) {
        auto loop = std::move(task_);
        task_.reset();
        loop->cancelled = true;
        if (loop->sleep) loop->sleep->cancel();
        loop->signal.emit(asio::cancellation_type::terminal);
    }
    streamWriter_.reset();
    if (relays_) endRelays(relays_);
    relays_.reset();
    webSockets_->closeAll();
    setStatus("disconnected");
}

asio::awaitable<void> PreviewService::runLoop(std::shared_ptr<Loop> loop) {
    auto self = shared_from_this();
    while (!loop->cancelled) {
        const auto user = deps_.signedInUser();
        if (!user) {
            setStatus("not signed in");
            break;
        }
        if (user->empty()) {
            setStatus("no user uid");
            break;
        }
        print("[Preview] connecting to " + gatewayName() + " plaintext=false device=" + deps_.hostDeviceId +
              " user=" + *user);
        setStatus("connecting to " + gatewayName() + "\u2026");
        auto writer = std::make_shared<PreviewStreamWriter>(strand_);
        auto relays = std::make_shared<Relays>();
        streamWriter_ = writer;
        relays_ = relays;
        std::string failure;
        bool failed = false;
        try {
            co_await connect(loop, writer, *user);
        } catch (const std::exception& error) {
            failure = error.what();
            failed = true;
        }
        if (streamWriter_ == writer) streamWriter_.reset();
        if (relays_ == relays) relays_.reset();
        endRelays(relays);
        // The stream's WebSocket sessions end with it: a later stream never opened them.
        webSockets_->closeStream(writer);
        if (loop->cancelled) {
            print("[Preview] cancelled");
            if (task_ == loop || !task_) setStatus("disconnected");
            break;
        }
        if (failed) {
            print("[Preview] error: " + failure + "; reconnecting in " + std::to_string(nextBackoffMs()) + "ms");
            setStatus("error: " + failure + "; reconnecting\u2026", std::optional<std::string>(failure));
        } else {
            print("[Preview] stream ended; will reconnect");
            setStatus("disconnected; reconnecting\u2026");
        }
        co_await backOff(loop);
    }
    if (task_ == loop) task_.reset();
}

asio::awaitable<void> PreviewService::backOff(std::shared_ptr<Loop> loop) {
    auto timer = std::make_shared<PreviewBackoffTimer>(strand_);
    loop->sleep = timer;
    // Stop and start cancel the timer themselves.
    const auto ended = co_await timer->wait(std::chrono::milliseconds(nextBackoffMs()));
    loop->sleep.reset();
    if (!ended) {
        std::lock_guard lock(mutex_);
        nextBackoffMs_ = std::min(nextBackoffMs_ * 2, maxBackoffMs);
    }
}

asio::awaitable<void> PreviewService::connect(std::shared_ptr<Loop> loop, std::shared_ptr<PreviewStreamWriter> writer,
                                              std::string uid) {
    const auto address = PreviewGatewaySettings::parse(deps_.gatewayAddress);
    if (!address)
        throw std::runtime_error(deps_.gatewayAddress.empty()
                                     ? std::string("no preview gateway address is set (") +
                                           PreviewGatewaySettings::addressVariable + ")"
                                     : "no usable preview gateway address (" + deps_.gatewayAddress + ")");
    const auto client = proto::PreviewGateway::Client::wrapping(
        PreviewGatewayChannel::make(*address, deps_.extraTrustAnchorPem));
    proto::PreviewGateway::Metadata metadata;
    std::optional<std::string> token;
    if (deps_.deviceToken) token = co_await deps_.deviceToken();
    if (token && !token->empty()) metadata.emplace_back("authorization", "Bearer " + *token);
    if (loop->cancelled) throw std::runtime_error("cancelled");
    auto self = shared_from_this();
    auto producer = [self, loop, writer, uid](proto::PreviewGateway::RequestWriter requests) {
        return self->produceRequests(loop, writer, std::move(requests), uid);
    };
    auto handler = [self, loop](proto::PreviewGateway::StreamingResponse& response) {
        return self->readResponses(loop, response);
    };
    co_await client.connect(std::move(metadata), proto::PreviewGateway::CallOptions::host(), std::move(producer),
                            std::move(handler));
}

asio::awaitable<void> PreviewService::produceRequests(std::shared_ptr<Loop> loop, std::shared_ptr<PreviewStreamWriter> writer,
                                                      proto::PreviewGateway::RequestWriter requests, std::string uid) {
    co_await writer->installWriter(requests);
    ClientMessage hello;
    hello.mutable_hello()->set_user_id(uid);
    hello.mutable_hello()->set_device_id(deps_.hostDeviceId);
    co_await requests.write(hello);
    print("[Preview] hello sent");
    // The write's completion may come after the gateway has answered: a "ready" already
    // shown must not fall back to "hello sent".
    asio::post(strand_, [weak = weak_from_this(), loop] {
        const auto self = weak.lock();
        if (self && self->task_ == loop && !loop->cancelled && self->statusText().rfind("connecting to ", 0) == 0)
            self->setStatus("hello sent");
    });
    asio::steady_timer open(co_await asio::this_coro::executor, previewRequestSideOpen);
    co_await open.async_wait(asio::use_awaitable);
}

asio::awaitable<void> PreviewService::readResponses(std::shared_ptr<Loop> loop,
                                                    proto::PreviewGateway::StreamingResponse& response) {
    for (;;) {
        auto message = co_await response.next();
        if (!message) co_return;
        if (message->body_case() == ServerMessage::BODY_NOT_SET || loop->cancelled) continue;
        asio::co_spawn(strand_, dispatch(weak_from_this(), std::move(*message)), asio::detached);
    }
}

asio::awaitable<void> PreviewService::dispatch(std::weak_ptr<PreviewService> weak, ServerMessage message) {
    const auto self = weak.lock();
    if (!self) co_return;
    co_await self->handleServerMessage(std::move(message));
}

asio::awaitable<void> PreviewService::handleServerMessage(ServerMessage message) {
    switch (message.body_case()) {
        case ServerMessage::kReady: {
            if (deps_.systemLog) deps_.systemLog("[Preview] gateway ready");
            else platform::JournaldSystemLog().makeHandle(std::string(RemoteLogger::fallbackSubsystem), "default")
                     ->write(platform::SystemLogType::info, "[Preview] gateway ready");
            {
                std::lock_guard lock(mutex_);
                nextBackoffMs_ = firstBackoffMs;
            }
            setStatus("ready");
            break;
        }
        case ServerMessage::kHttpRequest: {
            auto writer = streamWriter_;
            if (!writer || !relays_) {
                print("[Preview] dropped HTTP request " + message.http_request().session_id() +
                      ": stream writer unavailable");
                break;
            }
            spawnRelay(relays_, std::move(*message.mutable_http_request()), writer);
            break;
        }
        case ServerMessage::kWsOpen: co_await webSockets_->openWebSocket(std::move(*message.mutable_ws_open())); break;
        case ServerMessage::kWsFrame: webSockets_->forwardFrameToLocal(std::move(*message.mutable_ws_frame())); break;
        case ServerMessage::kWsClose: webSockets_->closeWebSocket(std::move(*message.mutable_ws_close())); break;
        default: break;
    }
}

void PreviewService::spawnRelay(const std::shared_ptr<Relays>& relays, tamzil::v1::preview::PreviewRequest request,
                                std::shared_ptr<PreviewStreamWriter> writer) {
    if (relays->ended) return;
    const auto id = relays->nextId++;
    auto end = std::make_shared<PreviewLocalProxy::RelayEnd>();
    relays->running.emplace(id, end);
    auto relay = deps_.proxy->handleHttpRequest(std::move(request), std::move(writer), end);
    auto finished = [relays, id](std::exception_ptr failure) {
        relays->running.erase(id);
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            printPreviewLine(std::string("[Preview] relay failed: ") + error.what());
        } catch (...) {
            printPreviewLine("[Preview] relay failed");
        }
    };
    asio::co_spawn(strand_, std::move(relay), std::move(finished));
}

void PreviewService::endRelays(const std::shared_ptr<Relays>& relays) {
    relays->ended = true;
    const auto running = std::move(relays->running);
    relays->running.clear();
    for (const auto& [id, end] : running) end->end();
}

}  // namespace tamzil::host
