// The managed-service map, its lock and the host instance id.
#include "Tamzil_Host/Environments/ManagedServiceRecords.hpp"

#include "Platform/Crypto/SecureRandom.hpp"

namespace tamzil::host {

std::string ManagedServiceRecords::workspacePrefix(const std::string& root) {
    return "environment:" + root + ":";
}

std::string ManagedServiceRecords::managedId(const std::string& root, const std::string& name) {
    return workspacePrefix(root) + name;
}

const std::string& ManagedServiceRecords::hostInstanceId() {
    static const std::string id = platform::SecureRandom::uuidUppercase();
    return id;
}

std::optional<StartedService> ManagedServiceRecords::find(const std::string& managedId) const {
    std::lock_guard guard(lock_);
    const auto found = services_.find(managedId);
    if (found == services_.end()) return std::nullopt;
    return found->second;
}

void ManagedServiceRecords::store(const std::string& managedId, StartedService service) {
    std::lock_guard guard(lock_);
    services_[managedId] = std::move(service);
}

std::optional<StartedService> ManagedServiceRecords::remove(const std::string& managedId) {
    std::lock_guard guard(lock_);
    const auto found = services_.find(managedId);
    if (found == services_.end()) return std::nullopt;
    auto service = std::move(found->second);
    services_.erase(found);
    return service;
}

std::optional<std::pair<std::string, StartedService>> ManagedServiceRecords::removeSession(const std::string& sessionId) {
    std::lock_guard guard(lock_);
    for (auto entry = services_.begin(); entry != services_.end(); ++entry) {
        if (entry->second.sessionId != sessionId) continue;
        auto removed = std::make_pair(entry->first, std::move(entry->second));
        services_.erase(entry);
        return removed;
    }
    return std::nullopt;
}

std::optional<std::string> ManagedServiceRecords::managedIdForSession(const std::string& sessionId) const {
    std::lock_guard guard(lock_);
    for (const auto& [id, service] : services_)
        if (service.sessionId == sessionId) return id;
    return std::nullopt;
}

std::set<std::string> ManagedServiceRecords::runningNames(const std::string& root) const {
    const auto prefix = workspacePrefix(root);
    std::lock_guard guard(lock_);
    std::set<std::string> names;
    for (const auto& [id, service] : services_)
        if (id.rfind(prefix, 0) == 0) names.insert(id.substr(prefix.size()));
    return names;
}

std::vector<std::pair<std::string, StartedService>> ManagedServiceRecords::takeWorkspace(
    const std::string& root, const std::optional<std::set<std::string>>& ids) {
    const auto prefix = workspacePrefix(root);
    std::lock_guard guard(lock_);
    std::vector<std::pair<std::string, StartedService>> taken;
    for (auto entry = services_.begin(); entry != services_.end();) {
        if (entry->first.rfind(prefix, 0) == 0 && (!ids || ids->count(entry->first) != 0)) {
            taken.emplace_back(entry->first, std::move(entry->second));
            entry = services_.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

void ManagedServiceRecords::sessionExited(const std::string& sessionId) {
    const auto removed = removeSession(sessionId);
    if (!removed) return;
    std::function<void(const std::string&, const StartedService&)> listener;
    {
        std::lock_guard guard(lock_);
        listener = exitListener_;
    }
    if (listener) listener(removed->first, removed->second);
}

void ManagedServiceRecords::setExitListener(std::function<void(const std::string&, const StartedService&)> listener) {
    std::lock_guard guard(lock_);
    exitListener_ = std::move(listener);
}

bool ManagedServiceRecords::beginStart(const std::string& managedId) {
    std::lock_guard guard(lock_);
    return starting_.insert(managedId).second;
}

void ManagedServiceRecords::endStart(const std::string& managedId) {
    std::lock_guard guard(lock_);
    starting_.erase(managedId);
}

}  // namespace tamzil::host
