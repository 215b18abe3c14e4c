// The one ordered lane of every frame the host sends about agent turns.
#pragma once

#include "Platform/Memory/HeldEntryCost.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "TamzilBus/BusConnection.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::agents {

// Frames go to the attached session's ordered client lane in the order queued,
// across all turns. While no session is attached they wait (at most
// detachedLimitBytes, each frame weighed by its texts and heldFrameCost; past
// that the oldest event frames go, never an acknowledgement or a done frame)
// and leave on the next session. A frame
// carries the user it was made for and is never sent on another user's session.
// Guarded by one lock; callable from any thread; never waits for the bus.
class AgentFramesLane {
public:
    enum class Role { acknowledgement, event, done };

    static constexpr std::size_t detachedLimitBytes = 64u * 1024 * 1024;
    static constexpr const char* category = "natsrpc";
    static constexpr const char* userChangedLine = "agent frame dropped — user changed";
    static constexpr const char* overflowLine = "agent event frames dropped — lane full while detached";

    explicit AgentFramesLane(host::RemoteLogger& logger, std::size_t detachedLimit = detachedLimitBytes);
    // The process-wide lane.
    static AgentFramesLane& shared();

    AgentFramesLane(const AgentFramesLane&) = delete;
    AgentFramesLane& operator=(const AgentFramesLane&) = delete;

    // Queues one encoded envelope for "agent.frames.<user>.<turn>"; the substitute goes in
    // its place should it be more than the bus takes.
    void publish(const std::string& userId, const std::string& turnId, std::string payload, Role role,
                 std::string substituteWhenTooLarge = {});

    // The session's connection: the frames held for its user leave first, in order.
    void attach(std::shared_ptr<bus::BusConnection> connection, std::string userId);
    void detach();

    // What the held frames weigh.
    std::size_t heldBytes() const;

    // Backpressure for a producer: true (and resume called once later) while
    // the attached session's connection has more frames waiting than it should
    // hold. While detached nothing waits: the held frames are bounded instead.
    bool holdProducer(std::function<void()> resume);

private:
    struct Frame {
        std::string userId;
        std::string subject;
        std::string payload;
        Role role;
        std::string substitute;
    };

public:
    // What a held frame weighs besides the bytes of its user, subject, payload and substitute:
    // its slot in the queue and its allocations' bookkeeping.
    static constexpr std::size_t heldFrameCost = platform::heldEntryCost<Frame>(4);

private:
    struct Attached {
        std::shared_ptr<bus::BusConnection> connection;
        std::string userId;
    };
    struct Notes {
        std::vector<std::string> userChanged;
        std::vector<std::string> overflowed;
    };

    // Each with the lock held.
    void send(Frame frame, Notes& notes);
    void hold(Frame frame, Notes& notes);
    void dropOldestEvents(Notes& notes);
    void forget(const Frame& frame);
    static std::size_t weight(const Frame& frame);
    void write(const Notes& notes) const;

    host::RemoteLogger& logger_;
    const std::size_t detachedLimit_;
    mutable std::mutex mutex_;
    std::optional<Attached> attached_;
    std::deque<Frame> held_;
    std::size_t heldBytes_ = 0;
    std::set<std::string> overflowWarned_;
    std::set<std::string> userChangedWarned_;
};

}  // namespace tamzil::agents
