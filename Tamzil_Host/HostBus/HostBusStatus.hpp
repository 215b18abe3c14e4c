// The bus connection state shown by the menu, observable from any thread.
#pragma once

#include "TamzilBus/BusConnectionState.hpp"

#include <functional>
#include <mutex>

namespace tamzil::host {

class HostBusStatus {
public:
    using Observer = std::function<void(const bus::BusConnectionState&)>;

    bus::BusConnectionState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void set(bus::BusConnectionState state) {
        Observer observer;
        {
            std::lock_guard lock(mutex_);
            state_ = state;
            observer = observer_;
        }
        if (observer) observer(state);
    }
    // One observer (the menu); it is called on the thread that sets the state.
    void observe(Observer observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

private:
    mutable std::mutex mutex_;
    bus::BusConnectionState state_ = bus::BusConnectionState::idle();
    Observer observer_;
};

}  // namespace tamzil::host
