// DiskWriteWait: the lane's report and the bound's timer, each handing the wait its end through one channel.
#include "Platform/Files/DiskWriteWait.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <system_error>

namespace tamzil::platform {

namespace {

struct WaitEnd {
    bool pastBound = false;
    std::exception_ptr failure;
};
using WaitEndChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WaitEnd)>;

}  // namespace

// What the lane's report and the timer share with the waiting caller: an end that comes
// before the wait began is kept until it begins.
struct DiskWriteWait::Slot {
    std::mutex mutex;
    WaitEndChannel* channel = nullptr;
    std::optional<WaitEnd> early;
    bool closed = false;

    void hand(WaitEnd end) {
        const std::lock_guard lock(mutex);
        if (closed) return;
        if (channel != nullptr)
            channel->try_send(boost::system::error_code{}, std::move(end));
        else if (!early)
            early = std::move(end);
    }
    std::optional<WaitEnd> open(WaitEndChannel* waiting) {
        const std::lock_guard lock(mutex);
        channel = waiting;
        return std::move(early);
    }
    void close() {
        const std::lock_guard lock(mutex);
        channel = nullptr;
        closed = true;
    }
};

DiskWriteWait::DiskWriteWait() : slot_(std::make_shared<Slot>()) {}

DiskWriteWait::~DiskWriteWait() { slot_->close(); }

std::function<void(std::exception_ptr)> DiskWriteWait::report() const {
    return [slot = slot_](std::exception_ptr failure) { slot->hand({false, failure}); };
}

boost::asio::awaitable<bool> DiskWriteWait::within(std::chrono::milliseconds bound, const char* timerName) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    WaitEndChannel channel(executor, 1);
    // Let go before the channel, however this frame ends: no late end reaches it then.
    const std::shared_ptr<void> letGo(nullptr, [slot = slot_](void*) { slot->close(); });
    std::optional<WaitEnd> end = slot_->open(&channel);
    if (!end) {
        Timer timer(executor, timerName, bound);
        timer.async_wait([slot = slot_](const boost::system::error_code& error) {
            if (!error) slot->hand({true, nullptr});
        });
        auto onNoSlot = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
        auto receive = channel.async_receive(std::move(onNoSlot));
        auto [error, received] = co_await std::move(receive);
        timer.cancel();
        if (error) throw boost::system::system_error(error);
        end = std::move(received);
    }
    if (end->failure) std::rethrow_exception(end->failure);
    co_return !end->pastBound;
}

}  // namespace tamzil::platform
