// The host's request/reply server on the bus lanes: resolution to a handler, the budget's admission, and the reply or error sent back.
#pragma once

#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcBudget.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"
#include "TamzilBus/BusRequestContext.hpp"
#include "TamzilBus/BusUnansweredRequests.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::bus {

// Serves one request: the method left after resolution, the payload bytes and the context.
using BusRpcHandler =
    std::function<boost::asio::awaitable<BusRpcReply>(std::string method, std::string payload, BusRequestContext context)>;

// Answers the request/reply calls addressed to this host on the client lane
// (rpc.<user>.<device>.>) and the service lane (srpc.<user>.<device>.>), each
// request in a task of its own. A request whose X-Stream-Subject is longer than
// BusSubjects::maxCallerSubjectBytes is refused (INVALID_ARGUMENT) before its
// handler, on every lane. Requests on the bus lanes pass the server's BusRpcBudget:
// past it they wait, and past its queue, or once they waited there for the queue's bound
// (answered when the bound passes, by a timer on the strand), they are answered UNAVAILABLE
// and never run. The same bound, counted from the request's arrival, goes to its handler as
// `BusRequestContext::startBy`, so a step that finds a blocking pool full past it is refused
// alike. An actor: its state lives on its strand.
class BusRpcServer : public std::enable_shared_from_this<BusRpcServer> {
public:
    static constexpr std::size_t replyLimit = 6'291'456;
    // The UNAVAILABLE answer a stop gives each request its handler has not answered yet.
    static constexpr const char* stoppedText = "host is going offline before this call was answered; it may still take effect";
    // The PAYLOAD_TOO_LARGE answer of a reply past replyLimit, for a gatherer that stops
    // before its reply exists: what the reply's own check would have answered, at once.
    static BusError replyPastLimit();

    // waitingBytesLimit: the bound of waitingBytes().
    static std::shared_ptr<BusRpcServer> create(const boost::asio::any_io_executor& executor,
                                                std::shared_ptr<BusConnection> connection,
                                                BusRpcBudget::Limits standard = BusRpcBudget::standardLimits,
                                                BusRpcBudget::Limits light = BusRpcBudget::lightLimits,
                                                BusRpcBudget::Limits waiting = BusRpcBudget::waitingLimits,
                                                std::size_t waitingBytesLimit = WaitingBytesBudget::defaultLimitBytes);

    boost::asio::awaitable<void> registerFamily(std::string family, BusRpcHandler handler);
    boost::asio::awaitable<void> registerEvent(std::string name, BusRpcHandler handler);
    // The call of this name (e.g. "system.ping") is cheap: it goes on the light lane of
    // the budget, so it is answered while heavy calls wait. A handler that finds its call
    // heavy after all moves it to the standard lane (BusRequestContext::asHeavy). It takes a
    // place of its family's share of that lane ("system"), which no other kind of light call
    // (an "fs" read waiting on a hung disk) can take.
    boost::asio::awaitable<void> registerLight(std::string name);
    // The call of this name (e.g. "exec.run") spends its life waiting on a child, a timer or
    // a peer: it goes on the waiting lane of the budget, whose places are its own, so a
    // burst of such calls leaves the standard lane to the calls that cost while they run.
    // It takes a place of its family's share of that lane ("exec"), which no other kind of
    // waiting call can take.
    boost::asio::awaitable<void> registerWaiting(std::string name);
    // Subscribes both lanes and serves; a second start while serving does nothing.
    boost::asio::awaitable<void> start();
    // Stops serving; requests already being handled still get their replies.
    boost::asio::awaitable<void> stop();
    // The loopback lane: calls the handler directly, without the bus.
    boost::asio::awaitable<BusRpcReply> serve(std::string method, std::string payload,
                                              std::optional<std::map<std::string, std::string>> headers,
                                              std::optional<std::string> fromDevice);

    // What the waiting lane's calls hold together of what they gather (BusRequestContext::waitingBytes).
    const std::shared_ptr<WaitingBytesBudget>& waitingBytes() const { return waitingBytes_; }

    // Lines trimmed, empty lines dropped, the rest joined by " · ".
    static std::string normalizeErrorMessage(std::string_view message);

private:
    // The handler tables; a registration swaps in a changed copy, so a request
    // reads them without a hop and keeps the copy it read alive while it runs.
    struct Handlers {
        std::map<std::string, BusRpcHandler> families;
        std::map<std::string, BusRpcHandler> events;
        // The calls registered light or waiting; every other call counts in the standard lane.
        std::map<std::string, BusRpcBudget::Place, std::less<>> lanes;
    };
    struct Resolved {
        const BusRpcHandler* handler;
        std::string method;
    };
    // Where a request admitted light counts now: light, standard once it moved, nowhere
    // while it waits for a standard slot, once refused one, or once it ended; and the reply
    // bytes charged as it moved, until its reply has left.
    struct MovablePlace {
        std::optional<BusRpcBudget::Place> counted;
        std::size_t requestBytes;
        std::size_t replyCharge = 0;
        // Its cheap place given back while it waits elsewhere: it counts nowhere until asHeavy.
        bool givenBack = false;
    };

    BusRpcServer(const boost::asio::any_io_executor& executor, std::shared_ptr<BusConnection> connection,
                 BusRpcBudget::Limits standard, BusRpcBudget::Limits light, BusRpcBudget::Limits waiting,
                 std::size_t waitingBytesLimit);

    static std::optional<Resolved> resolve(const Handlers& handlers, const std::string& name);

    boost::asio::awaitable<void> registerOnStrand(std::shared_ptr<BusRpcServer> self, bool family, std::string name,
                                                  BusRpcHandler handler);
    boost::asio::awaitable<void> registerLaneOnStrand(std::shared_ptr<BusRpcServer> self, BusRpcBudget::Place place,
                                                      std::string name);
    boost::asio::awaitable<void> startOnStrand(std::shared_ptr<BusRpcServer> self);
    boost::asio::awaitable<void> stopOnStrand(std::shared_ptr<BusRpcServer> self);
    // Runs on the client's delivery thread: starts the request's task, queues it or refuses it, and returns.
    static void dispatch(const std::weak_ptr<BusRpcServer>& weak, const std::atomic<bool>& serving, NatsDelivery delivery);
    BusRpcBudget::Place placeOf(const NatsDelivery& delivery) const;
    void startHandling(std::shared_ptr<BusRpcServer> self, BusRpcBudget::Place place, NatsDelivery delivery,
                       platform::TimerClock::time_point arrived);
    void runStarts(std::vector<BusRpcBudget::Start> starts);
    // A request was queued: the queue timer is due by its deadline at the latest.
    void watchQueue();
    void armQueueTimer();
    // The request's end: its place in the budget frees.
    void finishRequest(const BusRpcBudget::Place& place);
    boost::asio::awaitable<void> handle(std::shared_ptr<BusRpcServer> self, BusRpcBudget::Place place, NatsDelivery delivery,
                                        platform::TimerClock::time_point arrived);
    static std::shared_ptr<MovablePlace> movablePlace(const BusRpcBudget::Place& admitted, std::size_t requestBytes);
    // The request's end, wherever it counts by then; a charge its reply did not take over frees.
    void endRequest(const BusRpcBudget::Place& admitted, MovablePlace* movable);
    void giveBack(MovablePlace& place);
    static boost::asio::awaitable<void> moveToStandard(std::weak_ptr<BusRpcServer> weak, std::shared_ptr<MovablePlace> place,
                                                       std::size_t replyBytes);
    boost::asio::awaitable<void> refuseBusy(std::shared_ptr<BusRpcServer> self, NatsDelivery delivery);
    boost::asio::awaitable<void> replyError(const std::optional<std::string>& replySubject, const BusError& error);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::shared_ptr<BusConnection> connection_;
    std::atomic<std::shared_ptr<const Handlers>> handlers_;
    // The two lane subscriptions while serving, and the flag their receivers read.
    std::vector<BusSubscriptionHandle> serveTasks_;
    std::shared_ptr<std::atomic<bool>> serving_;
    BusUnansweredRequests unanswered_;
    BusRpcBudget budget_;
    const std::shared_ptr<WaitingBytesBudget> waitingBytes_;
    // Each lane's queue bound (standard, light, waiting), which also bounds when a request's work may begin.
    const std::array<std::chrono::milliseconds, 3> queuedWaits_;
    // Refuses queued requests once their time is over; on the strand, due at the earliest deadline.
    boost::asio::steady_timer queueTimer_;
    std::optional<BusRpcBudget::Clock::time_point> queueTimerDue_;
};

}  // namespace tamzil::bus
