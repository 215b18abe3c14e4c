// An agent's standard input, written in order without ever blocking the thread that writes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::agents {

// Owns the write end of the pipe. A write hands over at once what the pipe
// takes now and queues the rest behind earlier writes; the queue drains as the
// agent reads, through Asio. Callable from any thread; writes of one writer
// never interleave. Closing lets what is queued go first, then closes the pipe.
// A reader that has gone ends the writer: what is queued is dropped.
class AgentStdinWriter : public std::enable_shared_from_this<AgentStdinWriter> {
public:
    // The reason a write gives once the writer was closed.
    static constexpr const char* closedReason = "standard input closed";

    // Takes over the descriptor (made non-blocking here). lateFailure is called
    // once, with the error text, when a queued write fails after its write returned.
    static std::shared_ptr<AgentStdinWriter> open(boost::asio::any_io_executor executor, int fd,
                                                  std::function<void(const std::string& reason)> lateFailure);
    ~AgentStdinWriter();
    AgentStdinWriter(const AgentStdinWriter&) = delete;
    AgentStdinWriter& operator=(const AgentStdinWriter&) = delete;

    // Nothing when the bytes were handed over or queued; else why they cannot be
    // (closedReason, or the error of a write that failed, now or before).
    std::optional<std::string> write(std::string_view bytes);
    // Later writes fail; the pipe closes once the queue has drained or failed.
    void close();
    // Bytes still waiting for the agent to read them.
    std::size_t queuedBytes() const;

private:
    AgentStdinWriter(boost::asio::any_io_executor executor, int fd, std::function<void(const std::string&)> lateFailure);

    void roomAvailable(const boost::system::error_code& error);

    // With the lock held: writes from the front of the queue until it is empty or the pipe is full.
    void drainLocked();
    void awaitRoomLocked();
    void failLocked(int error);
    void closeDescriptorLocked();

    mutable std::mutex mutex_;
    boost::asio::posix::stream_descriptor pipe_;
    std::deque<std::string> queued_;
    std::size_t frontOffset_ = 0;
    std::size_t queuedBytes_ = 0;
    bool awaitingRoom_ = false;
    bool closing_ = false;
    std::optional<std::string> failure_;
    const std::function<void(const std::string&)> lateFailure_;
};

}  // namespace tamzil::agents
