// EmitQueue: the bounded job list with its wake-up signal and the drop rule.
#include "Tamzil_Host/Watchers/EmitQueue.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tamzil::watchers {

namespace asio = boost::asio;

namespace {

// The queued job says nothing the newer one does not: same target, workspace and path.
bool supersededBy(const EmitJob& queued, const EmitJob& newer) {
    return queued.lane == newer.lane && queued.event == newer.event && queued.path == newer.path &&
           queued.deviceId == newer.deviceId && queued.userId == newer.userId &&
           queued.coalesceKey == newer.coalesceKey && queued.workspaceKey == newer.workspaceKey &&
           queued.workspace == newer.workspace;
}

}  // namespace

EmitQueue::EmitQueue(asio::any_io_executor executor, std::size_t limit, std::function<void(const EmitJob&)> onDrop)
    : limit_(limit), onDrop_(std::move(onDrop)), signal_(std::move(executor), 1) {}

void EmitQueue::push(EmitJob job) {
    std::optional<EmitJob> dropped;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        jobs_.push_back(std::move(job));
        if (jobs_.size() > limit_) {
            const EmitJob& newest = jobs_.back();
            const auto older = jobs_.end() - 1;
            auto victim = std::find_if(jobs_.begin(), older,
                                       [&](const EmitJob& queued) { return supersededBy(queued, newest); });
            if (victim == older)
                victim = std::find_if(jobs_.begin(), older,
                                      [&](const EmitJob& queued) { return queued.workspace == newest.workspace; });
            if (victim == older) victim = jobs_.begin();
            dropped = std::move(*victim);
            jobs_.erase(victim);
        }
    }
    if (dropped && onDrop_) onDrop_(*dropped);
    signal_.try_send(boost::system::error_code());
}

asio::awaitable<std::optional<EmitJob>> EmitQueue::next() {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (!jobs_.empty()) {
                EmitJob job = std::move(jobs_.front());
                jobs_.pop_front();
                co_return job;
            }
            if (closed_) co_return std::nullopt;
        }
        boost::system::error_code error;
        co_await signal_.async_receive(asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return std::nullopt;
    }
}

void EmitQueue::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        jobs_.clear();
    }
    signal_.close();
}

std::size_t EmitQueue::size() {
    std::lock_guard guard(lock_);
    return jobs_.size();
}

}  // namespace tamzil::watchers
