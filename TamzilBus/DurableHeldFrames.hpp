// The durable lane's frames held while no stream takes them: within a budget in bytes, a key's superseded items dropped first.
#pragma once

#include "Platform/Memory/HeldEntryCost.hpp"
#include "TamzilBus/BusLaneFrame.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tamzil::bus {

// Not guarded: its owner uses it on one strand; only heldBytes() may be read from any thread.
// A frame's key is its subject (which names the device and the item) with its "X-Coalesce-Key";
// a frame without a key is a key of its own. Of several waiting frames of one key, all but the
// newest are superseded: the newest carries the key's current state.
class DurableHeldFrames {
public:
    explicit DurableHeldFrames(std::size_t budgetBytes) : budgetBytes_(budgetBytes) {}
    DurableHeldFrames(const DurableHeldFrames&) = delete;
    DurableHeldFrames& operator=(const DurableHeldFrames&) = delete;

    // What was dropped since the last report.
    struct Drops {
        std::size_t superseded = 0;
        // Frames that were the newest of their key, by their audience's device ("" for none).
        std::map<std::string, std::size_t> lostByDevice;
        std::size_t lost() const;
        std::size_t total() const { return superseded + lost(); }
    };

    // Holds the frame behind the others. While what is held passes the budget, waiting frames
    // go: superseded ones first, the oldest of them first; only when none is left, the oldest
    // waiting frame, the newest of its key. The frame taken for sending stays.
    void hold(BusLaneFrame frame);
    bool empty() const { return waiting_.empty(); }
    std::size_t waitingCount() const { return waiting_.size(); }
    // The oldest waiting frame, with its weight, which stays held until finished() is told it.
    struct Taken {
        BusLaneFrame frame;
        std::size_t bytes = 0;
    };
    Taken take();
    void finished(std::size_t bytes);

    std::size_t heldBytes() const { return heldBytes_.load(); }
    bool hasDrops() const { return drops_.total() > 0; }
    Drops takeDrops() { return std::exchange(drops_, {}); }

    // A frame's weight: its texts, headers counted, and what holding it costs (its node, its
    // allocations, its place in the key index).
    static std::size_t frameBytes(const BusLaneFrame& frame);

private:
    struct Held {
        BusLaneFrame frame;
        std::uint64_t sequence = 0;
        std::size_t bytes = 0;
        bool superseded = false;
        bool keyed = false;
    };
    using Waiting = std::list<Held>;
    // Views into the held frame's own texts, which stay put while it waits.
    struct Key {
        std::string_view subject;
        std::string_view coalesceKey;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    static constexpr std::size_t heldCost =
        platform::heldEntryCost<Held>(6) + platform::heldEntryCost<std::pair<Key, Waiting::iterator>>(1);

    static std::string_view coalesceKeyOf(const BusLaneFrame& frame);
    void unindex(Waiting::iterator held);
    void drop(Waiting::iterator held);
    void dropPastBudget();

    const std::size_t budgetBytes_;
    Waiting waiting_;
    std::unordered_map<Key, Waiting::iterator, KeyHash> newestOfKey_;
    std::map<std::uint64_t, Waiting::iterator> superseded_;
    std::uint64_t nextSequence_ = 0;
    std::atomic<std::size_t> heldBytes_{0};
    Drops drops_;
};

}  // namespace tamzil::bus
