// A one-slot frame box: the newest frame replaces one not yet taken.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"

#include <memory>
#include <mutex>

namespace tamzil::host {

// Callable from any thread; the lock is held only to swap the slot.
class LatestFrameBox {
public:
    void put(std::shared_ptr<const platform::SimulatorPixelBuffer> frame) {
        std::shared_ptr<const platform::SimulatorPixelBuffer> replaced;
        std::lock_guard guard(lock_);
        replaced.swap(latest_);
        latest_ = std::move(frame);
    }
    std::shared_ptr<const platform::SimulatorPixelBuffer> take() {
        std::lock_guard guard(lock_);
        return std::move(latest_);
    }
    void clear() { take(); }

private:
    std::mutex lock_;
    std::shared_ptr<const platform::SimulatorPixelBuffer> latest_;
};

}  // namespace tamzil::host
