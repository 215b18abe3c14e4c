// A request's move from the cheap calls to the heavy ones, where the server offers it.
#include "TamzilBus/BusRequestContext.hpp"

namespace tamzil::bus {

boost::asio::awaitable<void> BusRequestContext::asHeavy(std::size_t replyBytes) const {
    if (moveToStandardLane) co_await moveToStandardLane(replyBytes);
}

void BusRequestContext::leaveCheapPlace() const {
    if (giveBackCheapPlace) giveBackCheapPlace();
}

}  // namespace tamzil::bus
