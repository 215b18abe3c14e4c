// A map from connection id to a shared object, guarded by one lock held only for the map operation itself.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::host {

// What the simulator's two registries share; the caller closes or stops what it takes out, after the lock.
template <class Value>
class SimulatorRegistry {
public:
    // Stores the value under the id and gives back the one it replaced.
    std::shared_ptr<Value> put(const std::string& id, std::shared_ptr<Value> value) {
        std::lock_guard guard(lock_);
        auto& slot = values_[id];
        auto replaced = std::move(slot);
        slot = std::move(value);
        return replaced;
    }
    std::shared_ptr<Value> find(const std::string& id) const {
        std::lock_guard guard(lock_);
        const auto found = values_.find(id);
        return found == values_.end() ? nullptr : found->second;
    }
    std::shared_ptr<Value> remove(const std::string& id) {
        std::lock_guard guard(lock_);
        const auto found = values_.find(id);
        if (found == values_.end()) return nullptr;
        auto taken = std::move(found->second);
        values_.erase(found);
        return taken;
    }
    // Takes the value out only while it is still the one stored under the id.
    bool removeIfSame(const std::string& id, const std::shared_ptr<Value>& value) {
        std::lock_guard guard(lock_);
        const auto found = values_.find(id);
        if (found == values_.end() || found->second != value) return false;
        values_.erase(found);
        return true;
    }
    // The values that match, taken out in map order; the others stay.
    template <class Predicate>
    std::vector<std::shared_ptr<Value>> takeIf(Predicate matches) {
        std::vector<std::shared_ptr<Value>> out;
        std::lock_guard guard(lock_);
        for (auto it = values_.begin(); it != values_.end();) {
            if (!matches(*it->second)) {
                ++it;
                continue;
            }
            out.push_back(std::move(it->second));
            it = values_.erase(it);
        }
        return out;
    }
    // Every value taken out, in map order; the map is left empty.
    std::vector<std::shared_ptr<Value>> takeAll() {
        std::map<std::string, std::shared_ptr<Value>> taken;
        {
            std::lock_guard guard(lock_);
            taken.swap(values_);
        }
        std::vector<std::shared_ptr<Value>> out;
        for (auto& [id, value] : taken) out.push_back(std::move(value));
        return out;
    }
    std::size_t size() const {
        std::lock_guard guard(lock_);
        return values_.size();
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Value>> values_;
};

}  // namespace tamzil::host
