// The screen starts under way by connection id, from the moment each arrives until it completes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::host {

// A start's first steps (the status bar, the device look-up, the capture or the SDP steps)
// take seconds. A stop, a disconnect or the quit that comes meanwhile marks the start ended;
// the start looks after each step and ends what it made itself, so nothing is kept or left
// running. Each start carries whom it serves (its Address), so the end of a device's trust
// reaches the starts addressed to it too. One lock, held only for the map operation itself.
template <class Value, class Address>
class SimulatorPendingStarts {
    struct Entry {
        Address address;
        bool ended = false;
        std::shared_ptr<Value> made;
    };
    using Entries = std::multimap<std::string, Entry>;

public:
    // One start's place, from its arrival until this is destroyed.
    class Start {
    public:
        ~Start() { owner_.leave(place_); }
        Start(const Start&) = delete;
        Start& operator=(const Start&) = delete;

        bool ended() const {
            std::lock_guard guard(owner_.lock_);
            return place_->second.ended;
        }
        // Keeps what the start made, for an end that comes while it still starts; false when
        // the start was ended already (the caller drops the value).
        bool made(std::shared_ptr<Value> value) {
            std::lock_guard guard(owner_.lock_);
            if (place_->second.ended) return false;
            place_->second.made = std::move(value);
            return true;
        }

    private:
        friend class SimulatorPendingStarts;
        Start(SimulatorPendingStarts& owner, typename Entries::iterator place) : owner_(owner), place_(place) {}
        SimulatorPendingStarts& owner_;
        typename Entries::iterator place_;
    };

    // What an end reached: whether it ended a start that was still under way (one ended
    // before does not count again), and what the starts it reached had made.
    struct Ended {
        bool found = false;
        std::vector<std::shared_ptr<Value>> made;
    };

    // Several starts under one id may overlap; each has a place of its own.
    std::unique_ptr<Start> begin(const std::string& id, Address address) {
        std::lock_guard guard(lock_);
        const auto place = entries_.emplace(id, Entry{std::move(address)});
        return std::unique_ptr<Start>(new Start(*this, place));
    }
    // Marks every start under the id ended.
    Ended end(const std::string& id) {
        std::lock_guard guard(lock_);
        const auto [first, last] = entries_.equal_range(id);
        return endRange(first, last);
    }
    // Marks every start whose address the test picks ended.
    Ended endIf(const std::function<bool(const Address&)>& addressed) {
        std::lock_guard guard(lock_);
        Ended ended;
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (addressed(it->second.address)) endOne(it->second, ended);
        return ended;
    }
    // Marks every start ended.
    Ended endAll() {
        std::lock_guard guard(lock_);
        return endRange(entries_.begin(), entries_.end());
    }
    std::size_t size() const {
        std::lock_guard guard(lock_);
        return entries_.size();
    }

private:
    static Ended endRange(typename Entries::iterator first, typename Entries::iterator last) {
        Ended ended;
        for (auto it = first; it != last; ++it) endOne(it->second, ended);
        return ended;
    }
    static void endOne(Entry& entry, Ended& ended) {
        ended.found = ended.found || !entry.ended;
        entry.ended = true;
        if (entry.made) ended.made.push_back(entry.made);
    }
    void leave(typename Entries::iterator place) {
        std::lock_guard guard(lock_);
        entries_.erase(place);
    }

    mutable std::mutex lock_;
    Entries entries_;
};

}  // namespace tamzil::host
