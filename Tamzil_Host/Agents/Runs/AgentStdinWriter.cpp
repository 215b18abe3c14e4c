// Standard input of an agent: what the pipe takes at once, the rest queued and written as room appears.
#include "Tamzil_Host/Agents/Runs/AgentStdinWriter.hpp"

#include "Tamzil_Host/Processes/ChildLaunch.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>

namespace tamzil::agents {

namespace asio = boost::asio;

std::shared_ptr<AgentStdinWriter> AgentStdinWriter::open(asio::any_io_executor executor, int fd,
                                                         std::function<void(const std::string&)> lateFailure) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::shared_ptr<AgentStdinWriter>(new AgentStdinWriter(std::move(executor), fd, std::move(lateFailure)));
}

AgentStdinWriter::AgentStdinWriter(asio::any_io_executor executor, int fd, std::function<void(const std::string&)> lateFailure)
    : pipe_(std::move(executor), fd), lateFailure_(std::move(lateFailure)) {}

AgentStdinWriter::~AgentStdinWriter() = default;

std::optional<std::string> AgentStdinWriter::write(std::string_view bytes) {
    std::optional<std::string> refusal;
    std::vector<std::function<void()>> released;
    {
        std::lock_guard guard(mutex_);
        refusal = writeLocked(bytes);
        released = releasedWaitersLocked();
    }
    for (auto& resume : released) resume();
    return refusal;
}

std::optional<std::string> AgentStdinWriter::writeLocked(std::string_view bytes) {
    if (failure_) return failure_;
    if (closing_ || !pipe_.is_open()) return std::string(closedReason);
    if (queuedBytes_ + queued_.size() * queuedWriteCost >= queuedLimit) return std::string(backlogReason);
    // Nothing waits before these bytes: the pipe takes what it can now.
    while (queued_.empty() && !bytes.empty()) {
        const long written = host::writeWithoutPipeSignal(pipe_.native_handle(), bytes);
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) break;
        failLocked(written < 0 ? errno : EIO);
        return failure_;
    }
    if (bytes.empty()) return std::nullopt;
    queued_.emplace_back(bytes);
    queuedBytes_ += bytes.size();
    if (!awaitingRoom_) awaitRoomLocked();
    return std::nullopt;
}

void AgentStdinWriter::close() {
    std::lock_guard guard(mutex_);
    closing_ = true;
    if (queued_.empty()) closeDescriptorLocked();
}

void AgentStdinWriter::discard() {
    std::vector<std::function<void()>> released;
    {
        std::lock_guard guard(mutex_);
        closing_ = true;
        queued_.clear();
        frontOffset_ = 0;
        queuedBytes_ = 0;
        closeDescriptorLocked();
        released = releasedWaitersLocked();
    }
    for (auto& resume : released) resume();
}

std::size_t AgentStdinWriter::queuedBytes() const {
    std::lock_guard guard(mutex_);
    return queuedBytes_;
}

bool AgentStdinWriter::awaitDrained(std::function<void()> resume) {
    std::lock_guard guard(mutex_);
    if (queued_.empty()) return false;
    drainWaiters_.push_back(std::move(resume));
    return true;
}

std::vector<std::function<void()>> AgentStdinWriter::releasedWaitersLocked() {
    if (!queued_.empty()) return {};
    return std::exchange(drainWaiters_, {});
}

void AgentStdinWriter::awaitRoomLocked() {
    awaitingRoom_ = true;
    pipe_.async_wait(asio::posix::descriptor_base::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& error) { self->roomAvailable(error); });
}

void AgentStdinWriter::roomAvailable(const boost::system::error_code& error) {
    std::optional<std::string> late;
    std::vector<std::function<void()>> released;
    {
        std::lock_guard guard(mutex_);
        awaitingRoom_ = false;
        const bool failedBefore = failure_.has_value();
        if (!error)
            drainLocked();
        else if (pipe_.is_open())
            failLocked(error.value());
        if (!failedBefore && failure_) late = failure_;
        released = releasedWaitersLocked();
    }
    if (late && lateFailure_) lateFailure_(*late);
    for (auto& resume : released) resume();
}

// Erasing from the front of one long buffer would move the rest at every write:
// the front piece is consumed through an offset instead.
void AgentStdinWriter::drainLocked() {
    while (!queued_.empty()) {
        const std::string& front = queued_.front();
        const std::string_view rest = std::string_view(front).substr(frontOffset_);
        const long written = host::writeWithoutPipeSignal(pipe_.native_handle(), rest);
        if (written > 0) {
            frontOffset_ += static_cast<std::size_t>(written);
            queuedBytes_ -= static_cast<std::size_t>(written);
            if (frontOffset_ == front.size()) {
                queued_.pop_front();
                frontOffset_ = 0;
            }
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) return awaitRoomLocked();
        return failLocked(written < 0 ? errno : EIO);
    }
    if (closing_) closeDescriptorLocked();
}

void AgentStdinWriter::failLocked(int error) {
    failure_ = std::strerror(error);
    queued_.clear();
    frontOffset_ = 0;
    queuedBytes_ = 0;
    closeDescriptorLocked();
}

void AgentStdinWriter::closeDescriptorLocked() {
    boost::system::error_code ignored;
    pipe_.close(ignored);
}

}  // namespace tamzil::agents
