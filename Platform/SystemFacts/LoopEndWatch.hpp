// Tells whoever holds parts of a loop (its timers, its executors, its handlers) that the
// loop is shutting down, while its services still exist: work that outlives the loop on
// other threads (libnats' threads, the blocking pool) must let go of them then, not later.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tamzil::platform {

class LoopEndListener {
public:
    virtual ~LoopEndListener() = default;
    // On the thread that destroys the loop; the loop's services still exist.
    virtual void loopEnded() = 0;
};

class LoopEndWatch : public boost::asio::execution_context::service {
public:
    using key_type = LoopEndWatch;
    static inline boost::asio::execution_context::id id;

    explicit LoopEndWatch(boost::asio::execution_context& loop);

    // The watch of the loop the executor belongs to.
    static LoopEndWatch& of(const boost::asio::any_io_executor& executor);

    // A listener gone before the loop is simply forgotten.
    void add(const std::shared_ptr<LoopEndListener>& listener);

private:
    void shutdown() override;

    std::mutex mutex_;
    std::vector<std::weak_ptr<LoopEndListener>> listeners_;
};

}  // namespace tamzil::platform
