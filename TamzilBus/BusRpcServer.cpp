// Serves the bus lanes' requests, each in a task of its own, through the budget, and sends each reply or error once.
#include "TamzilBus/BusRpcServer.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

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

// The kind of a light or waiting call, whose share of its lane it takes: its family.
std::string callKind(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

// The call's name in a lane subject (rpc.<user>.<device>.<name>): what follows the third dot.
std::string_view laneSubjectCallName(std::string_view subject) {
    std::size_t at = 0;
    for (int dots = 0; dots < 3; ++dots) {
        at = subject.find('.', at);
        if (at == std::string_view::npos) return {};
        ++at;
    }
    return subject.substr(at);
}

}  // namespace

std::shared_ptr<BusRpcServer> BusRpcServer::create(const asio::any_io_executor& executor,
                                                   std::shared_ptr<BusConnection> connection,
                                                   BusRpcBudget::Limits standard, BusRpcBudget::Limits light,
                                                   BusRpcBudget::Limits waiting, std::size_t waitingBytesLimit) {
    return std::shared_ptr<BusRpcServer>(
        new BusRpcServer(executor, std::move(connection), standard, light, waiting, waitingBytesLimit));
}

BusRpcServer::BusRpcServer(const asio::any_io_executor& executor, std::shared_ptr<BusConnection> connection,
                           BusRpcBudget::Limits standard, BusRpcBudget::Limits light, BusRpcBudget::Limits waiting,
                           std::size_t waitingBytesLimit)
    : strand_(asio::make_strand(executor)),
      connection_(std::move(connection)),
      handlers_(std::make_shared<const Handlers>()),
      budget_(standard, light, waiting),
      waitingBytes_(std::make_shared<WaitingBytesBudget>(waitingBytesLimit)),
      queuedWaits_{standard.queuedWait, light.queuedWait, waiting.queuedWait},
      queueTimer_(strand_) {}

BusError BusRpcServer::replyPastLimit() {
    const std::string limit = std::to_string(replyLimit);
    return BusError::application("reply is more than " + limit + " bytes (limit " + limit + ")",
                                 BusErrorCode::payloadTooLarge);
}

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
    co_await runOn(strand_, registerOnStrand(shared_from_this(), true, std::move(family), std::move(handler)));
}

asio::awaitable<void> BusRpcServer::registerEvent(std::string name, BusRpcHandler handler) {
    co_await runOn(strand_, registerOnStrand(shared_from_this(), false, std::move(name), std::move(handler)));
}

asio::awaitable<void> BusRpcServer::registerOnStrand(std::shared_ptr<BusRpcServer>, bool family, std::string name,
                                                     BusRpcHandler handler) {
    auto next = std::make_shared<Handlers>(*handlers_.load());
    (family ? next->families : next->events)[std::move(name)] = std::move(handler);
    handlers_.store(std::move(next));
    co_return;
}

asio::awaitable<void> BusRpcServer::registerLight(std::string name) {
    BusRpcBudget::Place place(BusRpcBudget::Lane::light, callKind(name));
    co_await runOn(strand_, registerLaneOnStrand(shared_from_this(), std::move(place), std::move(name)));
}

asio::awaitable<void> BusRpcServer::registerWaiting(std::string name) {
    BusRpcBudget::Place place(BusRpcBudget::Lane::waiting, callKind(name));
    co_await runOn(strand_, registerLaneOnStrand(shared_from_this(), std::move(place), std::move(name)));
}

asio::awaitable<void> BusRpcServer::registerLaneOnStrand(std::shared_ptr<BusRpcServer>, BusRpcBudget::Place place,
                                                         std::string name) {
    auto next = std::make_shared<Handlers>(*handlers_.load());
    next->lanes.insert_or_assign(std::move(name), std::move(place));
    handlers_.store(std::move(next));
    co_return;
}

std::optional<BusRpcServer::Resolved> BusRpcServer::resolve(const Handlers& handlers, const std::string& name) {
    if (const auto event = handlers.events.find(name); event != handlers.events.end()) return Resolved{&event->second, name};
    const auto dot = name.find('.');
    const std::string family = dot == std::string::npos ? name : name.substr(0, dot);
    const auto found = handlers.families.find(family);
    if (found == handlers.families.end()) return std::nullopt;
    return Resolved{&found->second, dot == std::string::npos ? name : name.substr(dot + 1)};
}

// Serving the lanes --------------------------------------------------------------------------

asio::awaitable<void> BusRpcServer::start() {
    co_await runOn(strand_, startOnStrand(shared_from_this()));
}

asio::awaitable<void> BusRpcServer::startOnStrand(std::shared_ptr<BusRpcServer> self) {
    if (!serveTasks_.empty()) co_return;
    const auto& user = connection_->userId();
    const auto& device = connection_->deviceId();
    std::vector<std::string> laneSubjects;  // client lane first
    laneSubjects.push_back(BusSubjects::rpcWildcard(user, device));
    laneSubjects.push_back(BusSubjects::srpcWildcard(user, device));
    serving_ = std::make_shared<std::atomic<bool>>(true);
    unanswered_.open();
    for (const auto& subject : laneSubjects) {
        auto receiver = [weak = std::weak_ptr<BusRpcServer>(self), serving = serving_](NatsDelivery delivery) {
            dispatch(weak, *serving, std::move(delivery));
        };
        serveTasks_.push_back(connection_->subscribeDirect(subject, std::nullopt, std::move(receiver)));
    }
}

asio::awaitable<void> BusRpcServer::stop() {
    co_await runOn(strand_, stopOnStrand(shared_from_this()));
}

asio::awaitable<void> BusRpcServer::stopOnStrand(std::shared_ptr<BusRpcServer>) {
    if (serving_) *serving_ = false;
    serveTasks_.clear();
    // Before the connection goes: a handler still waiting (on a hung disk, a child) would answer too late.
    for (const auto& subject : unanswered_.stop())
        co_await replyError(subject, BusError::application(stoppedText, BusErrorCode::unavailable));
}

void BusRpcServer::dispatch(const std::weak_ptr<BusRpcServer>& weak, const std::atomic<bool>& serving, NatsDelivery delivery) {
    if (!serving) return;  // stopped: the request is dropped unanswered
    const auto self = weak.lock();
    if (!self) return;
    BusRpcBudget::Place place = self->placeOf(delivery);
    const std::size_t requestBytes = delivery.payloadBytes();
    const auto arrived = platform::TimerClock::now();
    // Only a request that must wait is wrapped to be started, or refused, later.
    const auto admission = self->budget_.admit(place, requestBytes, [&]() -> BusRpcBudget::Deferred {
        const auto waiting = std::make_shared<NatsDelivery>(std::move(delivery));
        auto start = [weak, place, waiting, arrived] {
            if (const auto server = weak.lock()) server->startHandling(server, place, std::move(*waiting), arrived);
        };
        auto refuse = [weak, waiting] {
            if (const auto server = weak.lock())
                asio::co_spawn(server->strand_.get_inner_executor(), server->refuseBusy(server, std::move(*waiting)),
                               asio::detached);
        };
        return {std::move(start), std::move(refuse)};
    });
    if (admission == BusRpcBudget::Admission::run) self->startHandling(self, std::move(place), std::move(delivery), arrived);
    if (admission == BusRpcBudget::Admission::queued) self->watchQueue();
    if (admission == BusRpcBudget::Admission::refused)
        asio::co_spawn(self->strand_.get_inner_executor(), self->refuseBusy(self, std::move(delivery)), asio::detached);
}

BusRpcBudget::Place BusRpcServer::placeOf(const NatsDelivery& delivery) const {
    const std::shared_ptr<const Handlers> handlers = handlers_.load();
    if (handlers->lanes.empty()) return {};
    const auto found = handlers->lanes.find(laneSubjectCallName(delivery.subject()));
    if (found == handlers->lanes.end()) return {};
    return found->second;
}

void BusRpcServer::startHandling(std::shared_ptr<BusRpcServer> self, BusRpcBudget::Place place, NatsDelivery delivery,
                                 platform::TimerClock::time_point arrived) {
    // Each request in a task of its own, off the actor, so a slow handler holds up nothing.
    asio::co_spawn(strand_.get_inner_executor(), handle(std::move(self), std::move(place), std::move(delivery), arrived),
                   asio::detached);
}

void BusRpcServer::runStarts(std::vector<BusRpcBudget::Start> starts) {
    for (auto& start : starts) start();
}

void BusRpcServer::watchQueue() {
    asio::post(strand_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->armQueueTimer();
    });
}

void BusRpcServer::armQueueTimer() {
    const auto next = budget_.nextQueueDeadline();
    if (!next || (queueTimerDue_ && *queueTimerDue_ <= *next)) return;
    queueTimerDue_ = *next;
    // Setting the time cancels a later wait, whose handler then finds another due time and leaves.
    queueTimer_.expires_at(*next);
    queueTimer_.async_wait([weak = weak_from_this(), due = *next](const boost::system::error_code&) {
        const auto self = weak.lock();
        if (!self || self->queueTimerDue_ != due) return;
        self->queueTimerDue_.reset();
        self->runStarts(self->budget_.expireQueued(BusRpcBudget::Clock::now()));
        self->armQueueTimer();
    });
}

void BusRpcServer::finishRequest(const BusRpcBudget::Place& place) {
    runStarts(budget_.finish(place));
}

namespace {

// A request's share of the budget, given back however its task ends.
template <class GiveBack>
class BudgetShare {
public:
    explicit BudgetShare(GiveBack giveBack) : giveBack_(std::move(giveBack)) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { giveBack_(); }

private:
    GiveBack giveBack_;
};

}  // namespace

asio::awaitable<void> BusRpcServer::refuseBusy(std::shared_ptr<BusRpcServer>, NatsDelivery delivery) {
    co_await asio::dispatch(asio::use_awaitable);
    const BusMessage message = delivery.take();
    co_await replyError(message.replySubject, BusError::application(BusRpcBudget::refusalText, BusErrorCode::unavailable));
}

std::shared_ptr<BusRpcServer::MovablePlace> BusRpcServer::movablePlace(const BusRpcBudget::Place& admitted,
                                                                        std::size_t requestBytes) {
    if (admitted.lane != BusRpcBudget::Lane::light) return nullptr;
    return std::make_shared<MovablePlace>(MovablePlace{admitted, requestBytes});
}

void BusRpcServer::endRequest(const BusRpcBudget::Place& admitted, MovablePlace* movable) {
    if (!movable) return finishRequest(admitted);
    if (const std::size_t charge = std::exchange(movable->replyCharge, 0)) runStarts(budget_.releaseReply(charge));
    // A later asHeavy, from a copy of the context that outlived the request, finds nothing to move.
    if (const auto counted = std::exchange(movable->counted, std::nullopt)) finishRequest(*counted);
}

void BusRpcServer::giveBack(MovablePlace& place) {
    if (!place.counted || place.counted->lane != BusRpcBudget::Lane::light) return;
    const BusRpcBudget::Place light = *std::exchange(place.counted, std::nullopt);
    place.givenBack = true;
    finishRequest(light);
}

asio::awaitable<void> BusRpcServer::moveToStandard(std::weak_ptr<BusRpcServer> weak, std::shared_ptr<MovablePlace> place,
                                                   std::size_t replyBytes) {
    const auto self = weak.lock();
    if (!self || (!place->counted && !place->givenBack)) co_return;
    if (place->counted && place->counted->lane != BusRpcBudget::Lane::light) co_return;
    // A request that gave back its cheap place is admitted among the heavy ones as if it had just arrived.
    const std::optional<BusRpcBudget::Place> light = std::exchange(place->counted, std::nullopt);
    place->givenBack = false;
    // The request is suspended before the budget sees it, so even a slot freed at once finds it waiting.
    auto initiation = [self, &light, bytes = place->requestBytes, replyBytes](auto handler) {
        using Handler = decltype(handler);
        auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto resume = [waiting](bool admitted) {
            if (!*waiting) return;
            std::optional<Handler> resumed(std::move(*waiting));
            waiting->reset();
            asio::post(asio::append(std::move(*resumed), admitted));
        };
        std::vector<BusRpcBudget::Start> lightStarts;
        const auto makeStart = [&]() -> BusRpcBudget::Deferred {
            return {[resume] { resume(true); }, [resume] { resume(false); }};
        };
        const auto admission =
            light ? self->budget_.moveToStandard(*light, bytes, replyBytes, makeStart, lightStarts)
                  : self->budget_.admit(BusRpcBudget::Place(BusRpcBudget::Lane::standard), bytes, makeStart, replyBytes);
        self->runStarts(std::move(lightStarts));
        if (admission == BusRpcBudget::Admission::queued) self->watchQueue();
        else resume(admission == BusRpcBudget::Admission::run);
    };
    const bool admitted =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation), asio::use_awaitable);
    if (!admitted) throw BusError::application(BusRpcBudget::refusalText, BusErrorCode::unavailable);
    // Admitted with its reply's bytes charged: they free once the reply has left, or the request ended without one.
    place->counted = BusRpcBudget::Place(BusRpcBudget::Lane::standard);
    place->replyCharge = replyBytes;
}

asio::awaitable<void> BusRpcServer::handle(std::shared_ptr<BusRpcServer> self, BusRpcBudget::Place admitted,
                                           NatsDelivery delivery, platform::TimerClock::time_point arrived) {
    const std::shared_ptr<MovablePlace> movable = movablePlace(admitted, delivery.payloadBytes());
    const BudgetShare place([this, &admitted, &movable] { endRequest(admitted, movable.get()); });
    // A task that never suspends would have its spawn post its end to the loop, waking
    // another I/O thread for nothing; this dispatch, run in place, counts as the suspension.
    co_await asio::dispatch(asio::use_awaitable);
    BusMessage message = delivery.take();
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
    context.startBy = arrived + queuedWaits_[static_cast<std::size_t>(admitted.lane)];
    if (admitted.lane == BusRpcBudget::Lane::waiting) context.waitingBytes = waitingBytes_;
    const std::optional<std::string> replySubject = message.replySubject;
    const auto entry = unanswered_.enter(replySubject);
    const BudgetShare left([this, ticket = entry.ticket] { unanswered_.leave(ticket); });
    if (!entry.accepted) {
        co_await replyError(replySubject, BusError::application(stoppedText, BusErrorCode::unavailable));
        co_return;
    }
    // Each answer below is given only by whoever claims the request first: this handler or the stop.
    const auto claimed = [ticket = entry.ticket] { return BusUnansweredRequests::claim(ticket); };
    // The payload moves to the handler; the context keeps the rest of the message.
    std::string payload = std::exchange(message.payload, std::string());
    context.message = std::move(message);
    if (movable)
        context.moveToStandardLane = [weak = std::weak_ptr<BusRpcServer>(self), movable](std::size_t replyBytes) {
            return moveToStandard(weak, movable, replyBytes);
        };
    if (movable)
        context.giveBackCheapPlace = [weak = std::weak_ptr<BusRpcServer>(self), movable] {
            if (const auto server = weak.lock()) server->giveBack(*movable);
        };

    const std::shared_ptr<const Handlers> handlers = handlers_.load();
    auto resolved = resolve(*handlers, context.event);
    if (!resolved) {
        if (claimed()) co_await replyError(replySubject, BusError::application("no handler for " + context.event, BusErrorCode::unsupported));
        co_return;
    }
    // A stream subject the host could never publish to is refused before any family sees it.
    if (const auto refusal = BusSubjects::streamSubjectLengthRefusal(context.streamSubject)) {
        if (claimed()) co_await replyError(replySubject, BusError::application(*refusal, BusErrorCode::invalidArgument));
        co_return;
    }
    const BusRpcHandler& handler = *resolved->handler;
    BusRpcReply reply;
    std::exception_ptr failure;
    try {
        reply = co_await handler(std::move(resolved->method), std::move(payload), std::move(context));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (claimed()) co_await replyError(replySubject, asBusError(failure));
        co_return;
    }
    if (reply.payload.size() > replyLimit) {
        if (claimed()) co_await replyError(replySubject, BusError::application("reply is " + std::to_string(reply.payload.size()) +
                                                                    " bytes (limit " + std::to_string(replyLimit) + ")",
                                                                BusErrorCode::payloadTooLarge));
        co_return;
    }
    if (!replySubject || replySubject->empty() || !claimed()) co_return;
    // The built reply is held until the client has taken it: heavy requests wait meanwhile. What
    // was charged as the request was admitted is held as long, and the reply's bytes beyond it.
    const std::size_t charged = movable ? std::exchange(movable->replyCharge, 0) : 0;
    const std::size_t replyBytes = std::max(reply.payload.size(), charged);
    budget_.chargeReply(replyBytes - charged);
    const BudgetShare held([this, replyBytes] { runStarts(budget_.releaseReply(replyBytes)); });
    std::optional<BusOutgoingHeaders> headers;
    if (!reply.headers.empty()) headers = BusOutgoingHeaders(reply.headers.begin(), reply.headers.end());
    try {
        co_await connection_->publish(*replySubject, std::move(reply.payload), std::move(headers));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await replyError(replySubject, asBusError(failure));
}

asio::awaitable<void> BusRpcServer::replyError(const std::optional<std::string>& replySubject, const BusError& error) {
    const bool application = error.kind() == BusError::Kind::application;
    const BusErrorCode code = application ? error.code() : BusErrorCode::internalError;
    std::string text = normalizeErrorMessage(application ? error.detail() : error.description());
    // A blank message would read as success on the caller's side: say the code instead.
    if (text.empty()) text = wireString(code);
    if (!replySubject || replySubject->empty()) co_return;
    BusOutgoingHeaders headers{{std::string(BusHeader::error), std::move(text)},
                               {std::string(BusHeader::errorCode), std::string(wireString(code))}};
    try {
        co_await connection_->publish(*replySubject, std::string(), std::move(headers));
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
    // As on the bus lanes, the payload is the handler's argument only.
    context.message.subject = "loopback." + method;

    const std::shared_ptr<const Handlers> handlers = handlers_.load();
    auto resolved = resolve(*handlers, method);
    if (!resolved) throw BusError::application("no handler for " + method, BusErrorCode::unsupported);
    if (const auto refusal = BusSubjects::streamSubjectLengthRefusal(context.streamSubject))
        throw BusError::application(*refusal, BusErrorCode::invalidArgument);
    const BusRpcHandler& handler = *resolved->handler;
    co_return co_await handler(std::move(resolved->method), std::move(payload), std::move(context));
}

}  // namespace tamzil::bus
