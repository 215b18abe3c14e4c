// CursorStoreLookUpLine: threads lent in turn, a bounded wait for one, and the hand-on to the next in line.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorStoreLookUpLine.hpp"

#include <algorithm>
#include <optional>

namespace tamzil::drivers {

std::shared_ptr<CursorStoreLookUpLine> CursorStoreLookUpLine::make(std::size_t threads, std::chrono::milliseconds waitLimit,
                                                                   boost::asio::any_io_executor timers) {
    return std::shared_ptr<CursorStoreLookUpLine>(new CursorStoreLookUpLine(threads, waitLimit, std::move(timers)));
}

CursorStoreLookUpLine::Lent CursorStoreLookUpLine::lendOrWait(const void* turn, Resume resume) {
    std::lock_guard guard(lock_);
    if (waiters_.empty() && lent_ < threads_) {
        ++lent_;
        return std::make_shared<Thread>(shared_from_this());
    }
    auto timer = std::make_shared<platform::Timer>(timers_, "cursor store look-up wait", waitLimit_);
    waiters_.push_back(Waiter{turn, std::move(resume), timer});
    timer->async_wait([line = weak_from_this(), timer](const boost::system::error_code& error) {
        if (error) return;
        if (const auto live = line.lock()) live->waitLapsed(timer);
    });
    return nullptr;
}

bool CursorStoreLookUpLine::leave(const void* turn) {
    std::lock_guard guard(lock_);
    const auto found = std::find_if(waiters_.begin(), waiters_.end(), [turn](const Waiter& waiter) { return waiter.turn == turn; });
    if (found == waiters_.end()) return false;
    found->timer->cancel();
    waiters_.erase(found);
    return true;
}

void CursorStoreLookUpLine::handOn() {
    std::optional<Waiter> next;
    {
        std::lock_guard guard(lock_);
        if (waiters_.empty()) {
            --lent_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->timer->cancel();
    }
    next->resume(std::make_shared<Thread>(shared_from_this()));
}

void CursorStoreLookUpLine::waitLapsed(const std::shared_ptr<platform::Timer>& timer) {
    std::optional<Waiter> lapsed;
    {
        std::lock_guard guard(lock_);
        const auto found = std::find_if(waiters_.begin(), waiters_.end(), [&timer](const Waiter& waiter) { return waiter.timer == timer; });
        if (found == waiters_.end()) return;
        lapsed = std::move(*found);
        waiters_.erase(found);
    }
    lapsed->resume(nullptr);
}

std::size_t CursorStoreLookUpLine::lent() const {
    std::lock_guard guard(lock_);
    return lent_;
}

std::size_t CursorStoreLookUpLine::waiting() const {
    std::lock_guard guard(lock_);
    return waiters_.size();
}

}  // namespace tamzil::drivers
