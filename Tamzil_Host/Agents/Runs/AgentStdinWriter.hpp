// An agent's standard input, written in order without ever blocking the thread that writes.
#pragma once

#include "Platform/Memory/HeldEntryCost.hpp"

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
#include <vector>

namespace tamzil::agents {

// Owns the write end of the pipe. A write hands over at once what the pipe
// takes now and queues the rest behind earlier writes; the queue drains as the
// agent reads, through Asio. Callable from any thread; writes of one writer
// never interleave. Closing lets what is queued go first, then closes the pipe.
// A reader that has gone ends the writer: what is queued is dropped. An agent
// that stops reading cannot make the host hold more than queuedLimit for it.
class AgentStdinWriter : public std::enable_shared_from_this<AgentStdinWriter> {
public:
    // The reason a write gives once the writer was closed.
    static constexpr const char* closedReason = "standard input closed";
    // Writes are refused while this much waits unread: the largest answer a
    // driver gives at once (a Cursor file read, at most 64 MiB of text) still
    // fits behind a reader that keeps up, and more waiting means the agent has
    // stopped reading. A write never cut: the queue passes the bound by one write at most.
    // What waits is weighed by its bytes and queuedWriteCost for each queued write.
    static constexpr std::size_t queuedLimit = 64 * 1024 * 1024;
    // What a queued write weighs besides its bytes: its slot in the queue and its allocation's bookkeeping.
    static constexpr std::size_t queuedWriteCost = platform::heldEntryCost<std::string>(1);
    // The reason of a write refused for that.
    static constexpr const char* backlogReason = "standard input full: 64 MiB wait unread";

    // Takes over the descriptor (made non-blocking here). lateFailure is called
    // once, with the error text, when a queued write fails after its write returned.
    static std::shared_ptr<AgentStdinWriter> open(boost::asio::any_io_executor executor, int fd,
                                                  std::function<void(const std::string& reason)> lateFailure);
    ~AgentStdinWriter();
    AgentStdinWriter(const AgentStdinWriter&) = delete;
    AgentStdinWriter& operator=(const AgentStdinWriter&) = delete;

    // Nothing when the bytes were handed over or queued; else why they cannot be
    // (closedReason, backlogReason, or the error of a write that failed, now or before).
    std::optional<std::string> write(std::string_view bytes);
    // Later writes fail; the pipe closes once the queue has drained or failed.
    void close();
    // The agent has gone: what waits is dropped, the pipe closed, later writes fail.
    void discard();
    // Bytes still waiting for the agent to read them.
    std::size_t queuedBytes() const;
    // True when bytes still wait: resume is then called once, from any thread,
    // when every one of them has gone or the writer has ended. False (and resume
    // never called) when nothing waits.
    bool awaitDrained(std::function<void()> resume);

private:
    AgentStdinWriter(boost::asio::any_io_executor executor, int fd, std::function<void(const std::string&)> lateFailure);

    void roomAvailable(const boost::system::error_code& error);
    std::optional<std::string> writeLocked(std::string_view bytes);

    // With the lock held: writes from the front of the queue until it is empty or the pipe is full.
    void drainLocked();
    void awaitRoomLocked();
    void failLocked(int error);
    void closeDescriptorLocked();
    // With the lock held: the waiters of awaitDrained once nothing waits any more.
    std::vector<std::function<void()>> releasedWaitersLocked();

    mutable std::mutex mutex_;
    boost::asio::posix::stream_descriptor pipe_;
    std::deque<std::string> queued_;
    std::size_t frontOffset_ = 0;
    std::size_t queuedBytes_ = 0;
    bool awaitingRoom_ = false;
    bool closing_ = false;
    std::optional<std::string> failure_;
    std::vector<std::function<void()>> drainWaiters_;
    const std::function<void(const std::string&)> lateFailure_;
};

}  // namespace tamzil::agents
