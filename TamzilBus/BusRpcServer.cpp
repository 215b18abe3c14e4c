#include "TamzilBus/BusRpcServer.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tamzil::bus {
namespace asio = boost::asio;

namespace {

constexpr std::string_view errorLineSeparator = " \u00b7 ";

bool isLineBreak(int codePoint) {
    switch (codePoint) {
        case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x85: case 0x2028: case 0x2029: return true;
        default: return false;
    }
}

// A BusError passes unchanged; anything else becomes an internal application error.
BusError asBusError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const BusError& error) {
        return error;
    } catch (const std::exception& error) {
        return BusError::application(error.what(), BusErrorCode::internalError);
    } catch (...) {
        return BusError::application("unknown error", BusErrorCode::internalError);
    }
}

std::optional<std::string> headerValue(const std::optional<std::map<std::string, std::string>>& headers,
                                       std::string_view name) {
    if (!headers) return std::nullopt;
    const auto found = headers->find(std::string(name));
    if (found == headers->end()) return std::nullopt;
    return found->second;
}

std::optional<BusClientType> clientType(const std::optional<std::string>& raw) {
    return raw ? busClientTypeFromRawName(*raw) : std::nullopt;
}

}  // namespace

std::shared_ptr<BusRpcServer> BusRpcServer::create(const asio::any_io_executor& executor,
                                                   std::shared_ptr<BusConnection> connection) {
    return std::shared_ptr<BusRpcServer>(new BusRpcServer(executor, std::move(connection)));
}

BusRpcServer::BusRpcServer(const asio::any_io_executor& executor, std::shared_ptr<BusConnection> connection)
    : strand_(asio::make_strand(executor)), connection_(std::move(connection)) {}

std::string BusRpcServer::normalizeErrorMessage(std::string_view message) {
    std::string normalized;
    auto addLine = [&normalized](std::string_view line) {
        const auto trimmed = platform::UnicodeText::trimWhitespaceAndNewlines(line);
        if (trimmed.empty()) return;
        if (!normalized.empty()) normalized += errorLineSeparator;
        normalized += trimmed;
    };
    std::size_t lineStart = 0;
    std::size_t offset = 0;
    platform::UnicodeText::forEachCodePoint(message, [&](int codePoint, std::string_view bytes) {
        if (isLineBreak(codePoint)) {
            addLine(message.substr(lineStart, offset - lineStart));
            lineStart = offset + bytes.size();
        }
        offset += bytes.size();
    });
    addLine(message.substr(lineStart));
    return normalized;
}

// Registration -------------------------------------------------------------------------------

asio::awaitable<void> BusRpcServer::registerFamily(std::string family, BusRpcHandler handler) {
    co_await asio::co_spawn(strand_, registerOnStrand(shared_from_this(), true, std::move(family), std::move(handler)),
                            asio::use_awaitable);
}

asio::awaitable<void> BusRpcServer::registerEvent(std::string name, BusRpcHandler handler) {
    co_await asio::co_spawn(strand_, registerOnStrand(shared_from_this(), false, std::move(name), std::move(handler)),
                            asio::use_awaitable);
}

asio::awaitable<void> BusRpcServer::registerOnStrand(std::shared_ptr<BusRpcServer>, bool family, std::string name,
                                                     BusRpcHandler handler) {
    (family ? familyHandlers_ : eventHandlers_)[std::move(name)] = std::move(handler);
    co_return;
}

std::optional<BusRpcServer::Resolved> BusRpcServer::resolve(const std::string& name) const {
    if (const auto event = eventHandlers_.find(name); event != eventHandlers_.end()) return Resolved{event->second, name};
    const auto dot = name.find('.');
    const std::string family = dot == std::string::npos ? name : name.substr(0, dot);
    const auto found = familyHandlers_.find(family);
    if (found == familyHandlers_.end()) return std::nullopt;
    return Resolved{found->second, dot == std::string::npos ? name : name.substr(dot + 1)};
}

asio::awaitable<std::optional<BusRpcServer::Resolved>> BusRpcServer::resolveOnStrand(std::shared_ptr<BusRpcServer>,
                                                                                     std::string name) {
    co_return resolve(name);
}

// Serving the lanes --------------------------------------------------------------------------

asio::awaitable<void> BusRpcServer::start() {
    co_await asio::co_spawn(strand_, startOnStrand(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> BusRpcServer::startOnStrand(std::shared_ptr<BusRpcServer> self) {
    if (!serveTasks_.empty()) co_return;
    const auto& user = connection_->userId();
    const auto& device = connection_->deviceId();
    std::vector<std::string> laneSubjects;  // client lane first
    laneSubjects.push_back(BusSubjects::rpcWildcard(user, device));
    laneSubjects.push_back(BusSubjects::srpcWildcard(user, device));
    for (const auto& subject : laneSubjects) {
        ServeTask task{std::make_shared<asio::cancellation_signal>()};
        // The consumer keeps its own signal alive: a signal must outlive the slot it feeds.
        asio::co_spawn(strand_, consumeLane(self, connection_->subscribe(subject), task.signal),
                       asio::bind_cancellation_slot(task.signal->slot(), asio::detached));
        serveTasks_.push_back(std::move(task));
    }
}

asio::awaitable<void> BusRpcServer::stop() {
    co_await asio::co_spawn(strand_, stopOnStrand(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> BusRpcServer::stopOnStrand(std::shared_ptr<BusRpcServer>) {
    for (const auto& task : serveTasks_) task.signal->emit(asio::cancellation_type::all);
    serveTasks_.clear();
    co_return;
}

asio::awaitable<void> BusRpcServer::consumeLane(std::shared_ptr<BusRpcServer> self, BusStream<BusMessage> stream,
                                               std::shared_ptr<asio::cancellation_signal>) {
    const auto executor = strand_.get_inner_executor();
    try {
        while (true) {
            auto message = co_await stream.next();
            if (!message) break;
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) break;
            // Each request in a task of its own, off the actor, so a slow handler holds up nothing.
            asio::co_spawn(executor, handle(self, std::move(*message)), asio::detached);
        }
    } catch (const boost::system::system_error&) {
        // Cancelled by stop(): dropping the stream ends the subscription.
    }
}

asio::awaitable<void> BusRpcServer::handle(std::shared_ptr<BusRpcServer> self, BusMessage message) {
    BusRequestContext context;
    if (auto parsed = BusSubjects::parseRpc(message.subject)) {
        context.event = std::move(parsed->method);
        context.lane = BusLane::client;
    } else if (auto service = BusSubjects::parseSrpc(message.subject)) {
        context.event = std::move(service->method);
        context.lane = BusLane::service;
    } else {
        co_return;  // not a request subject: the caller sees its own time-out
    }
    context.fromDevice = message.header(BusHeader::fromDevice);
    context.fromClientType = clientType(message.header(BusHeader::fromClientType));
    context.streamSubject = message.header(BusHeader::streamSubject);
    context.message = message;

    const auto resolved = co_await asio::co_spawn(strand_, resolveOnStrand(self, context.event), asio::use_awaitable);
    if (!resolved) {
        co_await replyError(message, BusError::application("no handler for " + context.event, BusErrorCode::unsupported));
        co_return;
    }
    // The handler is a copy: a registration made meanwhile must not destroy it mid-call.
    const BusRpcHandler handler = resolved->first;
    BusRpcReply reply;
    std::exception_ptr failure;
    try {
        reply = co_await handler(resolved->second, message.payload, std::move(context));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await replyError(message, asBusError(failure));
        co_return;
    }
    if (reply.payload.size() > replyLimit) {
        co_await replyError(message, BusError::application("reply is " + std::to_string(reply.payload.size()) +
                                                               " bytes (limit " + std::to_string(replyLimit) + ")",
                                                           BusErrorCode::payloadTooLarge));
        co_return;
    }
    if (!message.replySubject || message.replySubject->empty()) co_return;
    std::optional<BusOutgoingHeaders> headers;
    if (!reply.headers.empty()) headers = BusOutgoingHeaders(reply.headers.begin(), reply.headers.end());
    try {
        co_await connection_->publish(*message.replySubject, std::move(reply.payload), std::move(headers));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await replyError(message, asBusError(failure));
}

asio::awaitable<void> BusRpcServer::replyError(const BusMessage& message, const BusError& error) {
    const bool application = error.kind() == BusError::Kind::application;
    const BusErrorCode code = application ? error.code() : BusErrorCode::internalError;
    std::string text = normalizeErrorMessage(application ? error.detail() : error.description());
    // A blank message would read as success on the caller's side: say the code instead.
    if (text.empty()) text = wireString(code);
    if (!message.replySubject || message.replySubject->empty()) co_return;
    BusOutgoingHeaders headers{{std::string(BusHeader::error), std::move(text)},
                               {std::string(BusHeader::errorCode), std::string(wireString(code))}};
    try {
        co_await connection_->publish(*message.replySubject, std::string(), std::move(headers));
    } catch (const std::exception&) {
        // Nothing more can be told to a caller whose error reply cannot be sent.
    }
}

// The loopback lane ---------------------------------------------------------------------------

asio::awaitable<BusRpcReply> BusRpcServer::serve(std::string method, std::string payload,
                                                 std::optional<std::map<std::string, std::string>> headers,
                                                 std::optional<std::string> fromDevice) {
    BusRequestContext context;
    context.event = method;
    context.lane = BusLane::loopback;
    context.fromDevice = std::move(fromDevice);
    context.fromClientType = clientType(headerValue(headers, BusHeader::fromClientType));
    context.streamSubject = headerValue(headers, BusHeader::streamSubject);
    context.message.subject = "loopback." + method;
    context.message.payload = payload;

    const auto resolved = co_await asio::co_spawn(strand_, resolveOnStrand(shared_from_this(), method), asio::use_awaitable);
    if (!resolved) throw BusError::application("no handler for " + method, BusErrorCode::unsupported);
    const BusRpcHandler handler = resolved->first;
    co_return co_await handler(resolved->second, std::move(payload), std::move(context));
}

}  // namespace tamzil::bus
