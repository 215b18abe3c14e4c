// What drivers' launches prepare for their turns' starts, let go when a start never comes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tamzil::drivers {

// One entry per turn between its launch and its start, guarded by a lock of its own.
// A start cancelled, or failed, after its launch was prepared never reaches the
// driver, but its `AgentLaunchSpec` is dropped: the hold `keep` gives goes into that
// `AgentLaunchSpec`, and the entry it kept goes with it (a secret included).
template <typename State>
class PreparedLaunches {
public:
    // Keeps the state for the turn's start; the returned hold belongs in the
    // `AgentLaunchSpec`. A later launch of the same turn id replaces the entry, and an
    // earlier launch's hold then leaves the new entry alone.
    std::shared_ptr<const void> keep(const std::string& turnId, State state) {
        std::uint64_t launch = 0;
        {
            std::lock_guard guard(table_->lock);
            launch = ++table_->launches;
            table_->entries.insert_or_assign(turnId, Entry{std::move(state), launch});
        }
        return std::make_shared<const Hold>(table_, turnId, launch);
    }

    // The state the turn's launch kept, taken out; nothing when none waits.
    std::optional<State> take(const std::string& turnId) {
        std::lock_guard guard(table_->lock);
        const auto found = table_->entries.find(turnId);
        if (found == table_->entries.end()) return std::nullopt;
        State state = std::move(found->second.state);
        table_->entries.erase(found);
        return state;
    }

    void forget(const std::string& turnId) {
        std::lock_guard guard(table_->lock);
        table_->entries.erase(turnId);
    }

    // Entries waiting for their starts.
    std::size_t waiting() const {
        std::lock_guard guard(table_->lock);
        return table_->entries.size();
    }

private:
    struct Entry {
        State state;
        std::uint64_t launch;
    };
    struct Table {
        mutable std::mutex lock;
        std::map<std::string, Entry> entries;
        std::uint64_t launches = 0;
    };
    // Lets go of its launch's entry when the last copy of the `AgentLaunchSpec` goes,
    // on whatever thread that is; the driver may be gone by then.
    class Hold {
    public:
        Hold(const std::shared_ptr<Table>& table, std::string turnId, std::uint64_t launch)
            : table_(table), turnId_(std::move(turnId)), launch_(launch) {}
        ~Hold() {
            const auto table = table_.lock();
            if (!table) return;
            std::lock_guard guard(table->lock);
            const auto found = table->entries.find(turnId_);
            if (found != table->entries.end() && found->second.launch == launch_) table->entries.erase(found);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::weak_ptr<Table> table_;
        std::string turnId_;
        std::uint64_t launch_;
    };

    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace tamzil::drivers
