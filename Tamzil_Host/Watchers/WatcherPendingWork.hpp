// A debounced piece of watcher work: its timer, and whether it was replaced or cancelled.
#pragma once

#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tamzil::watchers {

struct WatcherRegistry::PendingWork {
    explicit PendingWork(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}

    boost::asio::steady_timer timer;
    // Guarded by the registry's lock; the timer is left to fire and finds it set.
    bool cancelled = false;
    // When the first of a run of re-schedulings happened.
    std::chrono::steady_clock::time_point firstScheduled;
};

}  // namespace tamzil::watchers
