#include "tests/Tamzil_Host/HostServices/ManualSerialQueue.hpp"

namespace tamzil::testing {

struct ManualSerialQueue::Entry final : host::SerialQueue::Timer {
    std::function<void()> work;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
};

std::shared_ptr<host::SerialQueue::Timer> ManualSerialQueue::schedule(Seconds delay, std::function<void()> work) {
    auto entry = std::make_shared<Entry>();
    entry->work = std::move(work);
    timers_.emplace((now_ + delay).count(), entry);
    return entry;
}

void ManualSerialQueue::drain() {
    while (!posted_.empty()) {
        auto work = std::move(posted_.front());
        posted_.pop_front();
        work();
    }
}

void ManualSerialQueue::advance(Seconds duration) {
    const double end = (now_ + duration).count();
    drain();
    while (!timers_.empty() && timers_.begin()->first <= end) {
        const auto [due, entry] = *timers_.begin();
        timers_.erase(timers_.begin());
        if (entry->cancelled) continue;
        now_ = Seconds(due);
        entry->work();
        drain();
    }
    now_ = Seconds(end);
}

}  // namespace tamzil::testing
