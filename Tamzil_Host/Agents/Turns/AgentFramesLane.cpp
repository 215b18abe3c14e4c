// The agent frames lane: ordered hand-over to the session, holding while detached.
#include "Tamzil_Host/Agents/Turns/AgentFramesLane.hpp"

#include "Tamzil_Host/Agents/Turns/AgentFrameSubjects.hpp"

namespace tamzil::agents {

AgentFramesLane::AgentFramesLane(host::RemoteLogger& logger, std::size_t detachedLimit)
    : logger_(logger), detachedLimit_(detachedLimit) {}

AgentFramesLane& AgentFramesLane::shared() {
    static AgentFramesLane lane(host::RemoteLogger::shared());
    return lane;
}

void AgentFramesLane::publish(const std::string& userId, const std::string& turnId, std::string payload, Role role,
                              std::string substituteWhenTooLarge) {
    Frame frame{userId, AgentFrameSubjects::frames(userId, turnId), std::move(payload), role,
                std::move(substituteWhenTooLarge)};
    Notes notes;
    {
        std::lock_guard lock(mutex_);
        if (attached_)
            send(std::move(frame), notes);
        else
            hold(std::move(frame), notes);
    }
    write(notes);
}

void AgentFramesLane::attach(std::shared_ptr<bus::BusConnection> connection, std::string userId) {
    Notes notes;
    {
        std::lock_guard lock(mutex_);
        attached_ = Attached{std::move(connection), std::move(userId)};
        userChangedWarned_.clear();
        std::deque<Frame> waiting;
        waiting.swap(held_);
        heldBytes_ = 0;
        for (auto& frame : waiting) send(std::move(frame), notes);
    }
    write(notes);
}

void AgentFramesLane::detach() {
    std::lock_guard lock(mutex_);
    attached_.reset();
}

std::size_t AgentFramesLane::heldBytes() const {
    std::lock_guard lock(mutex_);
    return heldBytes_;
}

bool AgentFramesLane::holdProducer(std::function<void()> resume) {
    std::shared_ptr<bus::BusConnection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!attached_) return false;
        connection = attached_->connection;
    }
    return connection->deferWhileOrderedBacklogged(std::move(resume));
}

void AgentFramesLane::send(Frame frame, Notes& notes) {
    forget(frame);
    if (frame.userId != attached_->userId) {
        if (userChangedWarned_.insert(frame.subject).second) notes.userChanged.push_back(frame.subject);
        return;
    }
    // Handed over under the lock: the connection's lane keeps the order of these calls.
    attached_->connection->enqueueOrdered(std::move(frame.subject), std::move(frame.payload), std::nullopt,
                                          std::move(frame.substitute));
}

void AgentFramesLane::hold(Frame frame, Notes& notes) {
    heldBytes_ += weight(frame);
    held_.push_back(std::move(frame));
    if (heldBytes_ > detachedLimit_) dropOldestEvents(notes);
}

void AgentFramesLane::dropOldestEvents(Notes& notes) {
    for (auto it = held_.begin(); it != held_.end() && heldBytes_ > detachedLimit_;) {
        if (it->role != Role::event) {
            ++it;
            continue;
        }
        heldBytes_ -= weight(*it);
        if (overflowWarned_.insert(it->subject).second) notes.overflowed.push_back(it->subject);
        it = held_.erase(it);
    }
}

// Counted by their bytes alone, many small frames would hold several times the limit.
std::size_t AgentFramesLane::weight(const Frame& frame) {
    return frame.userId.size() + frame.subject.size() + frame.payload.size() + frame.substitute.size() + heldFrameCost;
}

// A turn's done frame ends what the lane remembers of it.
void AgentFramesLane::forget(const Frame& frame) {
    if (frame.role == Role::done) overflowWarned_.erase(frame.subject);
}

void AgentFramesLane::write(const Notes& notes) const {
    for (const auto& subject : notes.userChanged) {
        host::LogMetadata metadata = host::LogMetadata::object();
        metadata["subject"] = subject;
        logger_.log("warning", category, userChangedLine, metadata);
    }
    for (const auto& subject : notes.overflowed) {
        host::LogMetadata metadata = host::LogMetadata::object();
        metadata["subject"] = subject;
        metadata["limitBytes"] = detachedLimit_;
        logger_.log("warning", category, overflowLine, metadata);
    }
}

}  // namespace tamzil::agents
