// The shape every bus family's method table shares: method name to method entry.
#pragma once

#include "TamzilBus/BusRequestContext.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>

namespace tamzil::host {

// One method of a family: (payload, request context, session user id) → reply.
// Called on an I/O thread of the host; it must never block it.
using BusMethodEntry =
    std::function<boost::asio::awaitable<bus::BusRpcReply>(std::string payload, bus::BusRequestContext context,
                                                           std::string userId)>;

// Built once by the owning service and never changed afterwards.
using BusMethodTable = std::map<std::string, BusMethodEntry, std::less<>>;

}  // namespace tamzil::host
