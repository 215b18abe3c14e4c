// The watchers' outbound items: a bounded in-process queue drained in order by one consumer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::watchers {

struct EmitJob {
    enum class Lane { deviceQueue, workspace };
    Lane lane = Lane::deviceQueue;
    std::string event;  // "fs.change"
    std::string payload;
    // deviceQueue: the device and the coalescing key; workspace: the user and the workspace key.
    std::string deviceId;
    std::string coalesceKey;
    std::string userId;  // the bus user the item is for (both lanes)
    std::string workspaceKey;
    std::string workspace;  // the workspace the change belongs to (its encoded message), on both lanes
    std::string path;       // the root-relative path of a file change
};

// Producing never blocks. Past `limit` jobs, the oldest job of the same lane,
// target, workspace and path goes first (a newer one carries the current
// content), else the oldest job of the same workspace, so that a burst in one
// workspace costs that workspace; only when it has nothing else queued does the
// oldest job of all go. Each drop is reported through onDrop.
class EmitQueue {
public:
    EmitQueue(boost::asio::any_io_executor executor, std::size_t limit, std::function<void(const EmitJob&)> onDrop);

    void push(EmitJob job);
    // The next job, waiting for one; nothing once closed.
    boost::asio::awaitable<std::optional<EmitJob>> next();
    void close();
    std::size_t size();

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::size_t limit_;
    std::function<void(const EmitJob&)> onDrop_;
    std::mutex lock_;
    std::deque<EmitJob> jobs_;
    bool closed_ = false;
    Signal signal_;
};

}  // namespace tamzil::watchers
