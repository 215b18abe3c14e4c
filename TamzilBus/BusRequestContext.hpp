// What the RPC server knows of one request, and a handler's answer.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "TamzilBus/BusClientType.hpp"
#include "TamzilBus/BusLane.hpp"
#include "TamzilBus/BusMessage.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::bus {

// What the RPC server knows of one request: set once when the request arrives.
struct BusRequestContext {
    // The name the call was made with, e.g. "fs.read".
    std::string event;
    BusLane lane = BusLane::client;
    // "X-From-Device" as received (an empty value stays empty).
    std::optional<std::string> fromDevice;
    std::optional<BusClientType> fromClientType;
    // "X-Stream-Subject" as received; unchecked here.
    std::optional<std::string> streamSubject;
    // The request's subjects and headers. Its payload is moved to the handler's
    // argument rather than copied, so here it is empty.
    BusMessage message;
    // Set by the server for a request admitted among the cheap calls; see asHeavy.
    std::function<boost::asio::awaitable<void>(std::size_t replyBytes)> moveToStandardLane;
    // Set by the server for the same requests; see leaveCheapPlace.
    std::function<void()> giveBackCheapPlace;
    // The end of the request's queue bound, counted from its arrival: its caller may have
    // stopped waiting by then, so work of the request that has not begun by then is refused
    // (the budget's refusal), never carried out late. None on the loopback lane.
    std::optional<platform::TimerClock::time_point> startBy;
    // Set by the server for a call on the waiting lane: what the call gathers before its reply
    // exists (a body, a run's output) is charged here as it comes (WaitingBytesCharge), and
    // past the budget the call is refused. None on the other lanes and the loopback lane.
    std::shared_ptr<WaitingBytesBudget> waitingBytes;

    // base "." the sending device, or "" when the request names no sending device.
    std::string senderScopedKey(const std::string& base) const {
        if (!fromDevice || fromDevice->empty()) return {};
        return base + "." + *fromDevice;
    }

    // A handler of a call admitted as cheap awaits this once it finds the work heavy (a
    // large file to read), before doing it: the call gives back its cheap slot and waits
    // for a standard one like any heavy call, or fails UNAVAILABLE past the standard queue.
    // replyBytes, what its reply will hold (a read's file size), is charged to the server's
    // reply budget as it is admitted, and waits while it does not fit; it frees once the
    // reply has left. Does nothing for any other call, a second time, or on the loopback lane.
    boost::asio::awaitable<void> asHeavy(std::size_t replyBytes = 0) const;

    // A handler of a call admitted as cheap calls this before it waits on work that has a
    // budget of its own (the disk-work runner's places of each disk and its line): the call
    // gives back its cheap slot, so calls waiting on a disk that does not answer hold no place
    // that a call on a healthy one needs. A later asHeavy still waits for a standard slot.
    // Does nothing for any other call, a second time, or on the loopback lane.
    void leaveCheapPlace() const;
};

// A handler's answer: payload bytes and headers (name to one value).
struct BusRpcReply {
    std::string payload;
    std::map<std::string, std::string> headers;
};

}  // namespace tamzil::bus
