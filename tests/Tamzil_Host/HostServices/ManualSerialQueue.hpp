#pragma once

#include "Tamzil_Host/HostServices/SerialQueue.hpp"

#include <deque>
#include <map>
#include <memory>

namespace tamzil::testing {

// A serial queue on virtual time for single-threaded tests: posted work runs
// when the test drains the queue, timers when it advances the clock.
class ManualSerialQueue final : public host::SerialQueue {
public:
    void post(std::function<void()> work) override { posted_.push_back(std::move(work)); }
    std::shared_ptr<Timer> schedule(Seconds delay, std::function<void()> work) override;
    void runSync(std::function<void()> work) override {
        work();
        drain();
    }

    void drain();
    // Moves the clock forward, running every timer that falls due in order.
    void advance(Seconds duration);
    Seconds now() const { return now_; }

private:
    struct Entry;
    Seconds now_{0};
    std::deque<std::function<void()>> posted_;
    std::multimap<double, std::shared_ptr<Entry>> timers_;
};

}  // namespace tamzil::testing
