// The periodic look at the allocator, and the trim it decides, on a strand of the blocking pool.
#include "Platform/Memory/FreedMemoryWatch.hpp"

#include <boost/asio/post.hpp>

namespace tamzil::platform {

namespace asio = boost::asio;

namespace {
constexpr const char* checkTimerName = "freed memory check";
}  // namespace

FreedMemoryWatch::FreedMemoryWatch(asio::thread_pool& blocking, Probe probe, MemoryReturnRule::Settings settings)
    : strand_(asio::make_strand(blocking.get_executor())), timer_(strand_, checkTimerName), probe_(std::move(probe)), rule_(settings) {}

std::shared_ptr<FreedMemoryWatch> FreedMemoryWatch::create(asio::thread_pool& blocking) {
    return create(blocking, glibcProbe());
}

std::shared_ptr<FreedMemoryWatch> FreedMemoryWatch::create(asio::thread_pool& blocking, Probe probe,
                                                           MemoryReturnRule::Settings settings) {
    return std::shared_ptr<FreedMemoryWatch>(new FreedMemoryWatch(blocking, std::move(probe), settings));
}

void FreedMemoryWatch::start(std::chrono::milliseconds interval) {
    asio::post(strand_, [self = shared_from_this(), interval] {
        if (self->running_) return;
        self->running_ = true;
        self->interval_ = interval;
        self->scheduleCheck();
    });
}

void FreedMemoryWatch::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->running_ = false;
        self->timer_.cancel();
    });
}

void FreedMemoryWatch::scheduleCheck() {
    timer_.expires_after(interval_);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (error || !self || !self->running_) return;
        self->check();
        self->scheduleCheck();
    });
}

void FreedMemoryWatch::check() {
    if (!rule_.due(probe_.read(), probe_.freeHeldBytes)) return;
    probe_.returnToSystem();
    rule_.returned(probe_.read().residentBytes);
    ++returns_;
}

}  // namespace tamzil::platform
