#include "Platform/SystemFacts/LoopEndWatch.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

namespace tamzil::platform {

LoopEndWatch::LoopEndWatch(boost::asio::execution_context& loop) : service(loop) {}

LoopEndWatch& LoopEndWatch::of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<LoopEndWatch>(boost::asio::query(executor, boost::asio::execution::context));
}

void LoopEndWatch::add(const std::shared_ptr<LoopEndListener>& listener) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    listeners_.push_back(listener);
}

void LoopEndWatch::shutdown() {
    std::vector<std::weak_ptr<LoopEndListener>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners.swap(listeners_);
    }
    for (const auto& weak : listeners)
        if (const auto listener = weak.lock()) listener->loopEnded();
}

}  // namespace tamzil::platform
