// Opens pipes with a raw request head, relays the server's bytes to a device-event subject, and ends them once.
#include "Tamzil_Host/Preview/PreviewPipeSessions.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Preview/PreviewTargets.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tamzil/v1/preview/preview.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>

namespace tamzil::host {

namespace asio = boost::asio;
namespace preview = tamzil::v1::preview;
using namespace asio::experimental::awaitable_operators;
using PreviewPipeClock = std::chrono::steady_clock;

struct PreviewPipeSessions::Pipe {
    explicit Pipe(const asio::strand<asio::any_io_executor>& strand) : writeLock(strand, 1) {
        writeLock.try_send(boost::system::error_code());
    }
    std::string sessionId;
    std::string subject;
    std::unique_ptr<PreviewLocalConnection> connection;
    PreviewPipeClock::time_point started;
    bool cancelled = false;
    // Holds one token while no write is under way, so writes never interleave.
    asio::experimental::channel<void(boost::system::error_code)> writeLock;
};

namespace {

double previewPipeMs(PreviewPipeClock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

[[noreturn]] void previewPipeRefuse(std::string message) {
    throw BrokerError::application(std::move(message), bus::BusErrorCode::invalidArgument);
}

PreviewLocalError previewPipeCancelled() {
    return PreviewLocalError(asio::error::make_error_code(asio::error::operation_aborted).message());
}

std::string previewPipeHead(const preview::PreviewRequest& request) {
    std::string head = request.method() + " " + (request.path().empty() ? "/" : request.path()) + " HTTP/1.1\r\n";
    for (const auto& line : request.header_lines()) head += line + "\r\n";
    return head + "\r\n" + request.body();
}

}  // namespace

PreviewPipeSessions::PreviewPipeSessions(asio::any_io_executor executor, BusPublishing& publishing, RemoteLogger& logger,
                                         PreviewSessionCache& sessions, std::chrono::milliseconds openLimit)
    : executor_(executor), pipeQueue_(asio::make_strand(executor)), publishing_(publishing), logger_(logger),
      sessions_(sessions), openLimit_(openLimit) {}

asio::awaitable<bus::BusRpcReply> PreviewPipeSessions::pipeOpen(std::string payload, bus::BusRequestContext context,
                                                                std::string userId) {
    auto request = proto::decode<preview::PreviewRequest>(payload);
    if (!context.streamSubject || context.streamSubject->empty()) previewPipeRefuse(context.event + " requires X-Stream-Subject");
    if (!bus::BusSubjects::isDeviceEventSubject(*context.streamSubject, userId))
        previewPipeRefuse("stream subject escapes the caller's device.event namespace");
    const auto started = PreviewPipeClock::now();
    if (request.session_id().empty()) previewPipeRefuse("pipe_open missing session_id");
    const auto origins = co_await resolvePreviewTargetBounded(request.target());
    std::optional<PreviewLocalUrl> url;
    if (origins) url = PreviewLocalUrl::join(origins->http, "/");
    if (!url || !previewTargetPort(url->port)) previewPipeRefuse("invalid pipe target (" + request.target() + ")");

    auto self = shared_from_this();
    auto pipe = std::make_shared<Pipe>(pipeQueue_);
    pipe->sessionId = request.session_id();
    pipe->subject = *context.streamSubject;
    pipe->started = started;
    auto registering = bus::runOn(pipeQueue_, registerPipe(self, pipe, context.fromDevice));
    co_await std::move(registering);
    boost::asio::ssl::context* tls = nullptr;
    if (url->secure()) {
        std::shared_ptr<PreviewLocalTrust> trust = sessions_.sharedTrust();
        std::string host = url->host;
        tls = co_await PreviewLocalTrust::contextFor(std::move(trust), std::move(host));
    }
    std::exception_ptr failure;
    try {
        auto opening = bus::runOn(pipeQueue_, openBeforeLimit(pipe, *url, tls, previewPipeHead(request), openLimit_));
        co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto removing = bus::runOn(pipeQueue_, unregisterAfterFailure(self, pipe));
        co_await std::move(removing);
        std::rethrow_exception(failure);
    }
    logPipeOpen(*pipe, request.target(), request.method());
    asio::co_spawn(pipeQueue_, pump(self, pipe), asio::detached);
    co_return bus::BusRpcReply{};
}

asio::awaitable<void> PreviewPipeSessions::registerPipe([[maybe_unused]] Self self, std::shared_ptr<Pipe> pipe,
                                                        std::optional<std::string> device) {
    if (const auto earlier = conns_.find(pipe->sessionId); earlier != conns_.end()) {
        // Another device's pipe is not this caller's to end.
        if (earlier->second.device != device) previewPipeRefuse(otherDeviceText);
        // The same device's repeated id ends its earlier pipe first.
        cancel(earlier->second.pipe);
    }
    conns_[pipe->sessionId] = Entry{pipe, std::move(device)};
    co_return;
}

asio::awaitable<void> PreviewPipeSessions::unregisterAfterFailure([[maybe_unused]] Self self, std::shared_ptr<Pipe> pipe) {
    if (removeOwn(pipe)) cancel(pipe);
    co_return;
}

asio::awaitable<void> PreviewPipeSessions::openBeforeLimit(std::shared_ptr<Pipe> pipe, PreviewLocalUrl target,
                                                           asio::ssl::context* tls, std::string bytes,
                                                           std::chrono::milliseconds limit) {
    co_await pipe->writeLock.async_receive(asio::use_awaitable);
    const auto executor = co_await asio::this_coro::executor;
    std::exception_ptr failed;
    try {
        asio::steady_timer deadline(executor, limit);
        auto opening = openAndWrite(pipe, std::move(target), tls, std::move(bytes));
        auto waiting = deadline.async_wait(asio::use_awaitable);
        auto racing = std::move(opening) || std::move(waiting);
        auto outcome = co_await std::move(racing);
        if (outcome.index() == 0) failed = std::get<0>(outcome);
        else failed = std::make_exception_ptr(previewPipeCancelled());
    } catch (...) {
        failed = std::current_exception();
    }
    pipe->writeLock.try_send(boost::system::error_code());
    if (failed) std::rethrow_exception(failed);
}

asio::awaitable<std::exception_ptr> PreviewPipeSessions::openAndWrite(std::shared_ptr<Pipe> pipe, PreviewLocalUrl target,
                                                                      asio::ssl::context* tls, std::string bytes) {
    try {
        pipe->connection = co_await PreviewLocalConnection::open(std::move(target), tls);
        pipe->connection->lowest().expires_never();
        if (pipe->cancelled) throw previewPipeCancelled();
        co_await pipe->connection->withStream(
            [&](auto& stream) { return asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable); });
    } catch (const boost::system::system_error& error) {
        // The bare message: what() adds the source location of the throw.
        co_return std::make_exception_ptr(PreviewLocalError(error.code().message()));
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

asio::awaitable<bus::BusRpcReply> PreviewPipeSessions::pipeSend(std::string payload, bus::BusRequestContext context) {
    auto frame = proto::decode<preview::PreviewWsFrame>(payload);
    auto self = shared_from_this();
    auto lookingUp = bus::runOn(pipeQueue_, lookUp(self, frame.session_id(), context.fromDevice));
    const auto pipe = co_await std::move(lookingUp);
    if (!pipe) previewPipeRefuse("unknown pipe session");
    auto writing = bus::runOn(pipeQueue_, writeInTurn(pipe, std::move(*frame.mutable_data())));
    co_await std::move(writing);
    co_return bus::BusRpcReply{};
}

asio::awaitable<std::shared_ptr<PreviewPipeSessions::Pipe>> PreviewPipeSessions::lookUp([[maybe_unused]] Self self,
                                                                                        std::string sessionId,
                                                                                        std::optional<std::string> device) {
    const auto found = conns_.find(sessionId);
    if (found == conns_.end() || found->second.device != device) co_return nullptr;
    co_return found->second.pipe;
}

asio::awaitable<void> PreviewPipeSessions::writeInTurn(std::shared_ptr<Pipe> pipe, std::string bytes) {
    co_await pipe->writeLock.async_receive(asio::use_awaitable);
    boost::system::error_code error;
    if (pipe->cancelled || !pipe->connection) error = asio::error::operation_aborted;
    else co_await pipe->connection->withStream([&](auto& stream) {
        return asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    });
    pipe->writeLock.try_send(boost::system::error_code());
    if (error) throw PreviewLocalError(error.message());
}

asio::awaitable<bus::BusRpcReply> PreviewPipeSessions::pipeClose(std::string payload, bus::BusRequestContext context) {
    auto close = proto::decode<preview::PreviewWsClose>(payload);
    auto closing = bus::runOn(pipeQueue_, closeOne(shared_from_this(), close.session_id(), context.fromDevice));
    co_await std::move(closing);
    co_return bus::BusRpcReply{};
}

asio::awaitable<void> PreviewPipeSessions::closeOne([[maybe_unused]] Self self, std::string sessionId,
                                                    std::optional<std::string> device) {
    const auto found = conns_.find(sessionId);
    if (found == conns_.end() || found->second.device != device) co_return;
    auto pipe = found->second.pipe;
    conns_.erase(found);
    cancel(pipe);
}

void PreviewPipeSessions::closeAll() {
    asio::post(pipeQueue_, [self = shared_from_this()] {
        auto closing = std::move(self->conns_);
        self->conns_.clear();
        for (auto& [id, entry] : closing) self->cancel(entry.pipe);
    });
}

void PreviewPipeSessions::closeDevice(const std::string& deviceId) {
    asio::post(pipeQueue_, [self = shared_from_this(), deviceId] {
        for (auto it = self->conns_.begin(); it != self->conns_.end();) {
            if (it->second.device != deviceId) {
                ++it;
                continue;
            }
            const auto pipe = it->second.pipe;
            it = self->conns_.erase(it);
            self->cancel(pipe);
        }
    });
}

std::size_t PreviewPipeSessions::openCount() {
    std::promise<std::size_t> count;
    asio::post(pipeQueue_, [&] { count.set_value(conns_.size()); });
    return count.get_future().get();
}

bool PreviewPipeSessions::removeOwn(const std::shared_ptr<Pipe>& pipe) {
    const auto found = conns_.find(pipe->sessionId);
    if (found == conns_.end() || found->second.pipe != pipe) return false;
    conns_.erase(found);
    return true;
}

void PreviewPipeSessions::cancel(const std::shared_ptr<Pipe>& pipe) {
    pipe->cancelled = true;
    if (!pipe->connection) return;
    boost::system::error_code ignored;
    pipe->connection->lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    pipe->connection->lowest().socket().close(ignored);
}

void PreviewPipeSessions::logPipeOpen(const Pipe& pipe, const std::string& target, const std::string& method) {
    logger_.log("info", "preview-bench", "host pipe open",
                {{"id", pipe.sessionId}, {"target", target}, {"method", method},
                 {"openMs", previewPipeMs(PreviewPipeClock::now() - pipe.started)}});
}

void PreviewPipeSessions::logHostResponse(const Pipe& pipe, const std::string& outcome, double firstByteMs,
                                          double publishMs, std::uint64_t bytes, std::uint64_t chunks) {
    logger_.log("info", "preview-bench", "host response",
                {{"id", pipe.sessionId}, {"lane", "pipe"}, {"bytes", bytes}, {"chunks", chunks}, {"firstByteMs", firstByteMs},
                 {"publishMs", publishMs}, {"totalMs", previewPipeMs(PreviewPipeClock::now() - pipe.started)},
                 {"outcome", outcome}});
}

asio::awaitable<void> PreviewPipeSessions::pump([[maybe_unused]] Self self, std::shared_ptr<Pipe> pipe) {
    std::string outcome = "eof";
    double firstByteMs = -1;
    double publishMs = 0;
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
    std::string buffer(pipeReadMaxBytes, '\0');
    for (;;) {
        boost::system::error_code error;
        const auto count = co_await pipe->connection->withStream([&](auto& stream) {
            return stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        });
        if (error && error != asio::error::eof) outcome = "socket_error_or_cancelled";
        if (error == asio::error::eof && pipe->cancelled) outcome = "socket_error_or_cancelled";
        if (count > 0) {
            const auto now = PreviewPipeClock::now();
            if (firstByteMs < 0) firstByteMs = previewPipeMs(now - pipe->started);
            bool published = true;
            auto data = buffer.substr(0, count);
            try {
                BusHeaders none;
                co_await publishing_.publish(pipe->subject, std::move(data), std::move(none));
            } catch (const std::exception&) {
                published = false;
            }
            if (!published) {
                if (removeOwn(pipe)) cancel(pipe);
                outcome = "publish_error";
                break;
            }
            bytes += count;
            ++chunks;
            publishMs += previewPipeMs(PreviewPipeClock::now() - now);
        }
        if (error) {
            if (removeOwn(pipe)) {
                cancel(pipe);
                BusHeaders endHeaders;
                endHeaders.emplace(pipeCloseHeader, "1");
                try {
                    std::string empty;
                    co_await publishing_.publish(pipe->subject, std::move(empty), std::move(endHeaders));
                } catch (const std::exception&) {
                    // The end message is best effort.
                }
            }
            break;
        }
    }
    logHostResponse(*pipe, outcome, firstByteMs, publishMs, bytes, chunks);
}

}  // namespace tamzil::host
