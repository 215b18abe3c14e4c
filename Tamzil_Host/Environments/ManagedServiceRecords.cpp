// The managed-service map, its lock and the host instance id.
#include "Tamzil_Host/Environments/ManagedServiceRecords.hpp"

#include <string_view>

namespace tamzil::host {

namespace {

constexpr std::string_view managedIdScheme = "environment:";

bool holdsColon(std::string_view text) { return text.find(':') != std::string_view::npos; }

// ":" and "%" as %3A and %25: the result holds no ":" and tells every text apart.
std::string escapedIdPart(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == ':') escaped += "%3A";
        else if (c == '%') escaped += "%25";
        else escaped += c;
    }
    return escaped;
}

std::string unescapedIdPart(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && text.substr(i, 3) == "%3A") plain += ':', i += 2;
        else if (text[i] == '%' && text.substr(i, 3) == "%25") plain += '%', i += 2;
        else plain += text[i];
    }
    return plain;
}

// The start of the escaped form's ids of a workspace; "::" never occurs in the plain form.
std::string escapedPrefix(const std::string& root) {
    return std::string(managedIdScheme) + escapedIdPart(root) + "::";
}

}  // namespace

std::string ManagedServiceRecords::workspacePrefix(const std::string& root) {
    return std::string(managedIdScheme) + root + ":";
}

std::string ManagedServiceRecords::managedId(const std::string& root, const std::string& name) {
    // The plain form splits at a ":" of either part, so with one there the parts are escaped
    // and joined by "::"; every other id keeps the plain form that running services carry.
    if (holdsColon(root) || holdsColon(name)) return escapedPrefix(root) + escapedIdPart(name);
    return workspacePrefix(root) + name;
}

std::optional<std::string> ManagedServiceRecords::serviceNameIn(const std::string& managedId, const std::string& root) {
    const std::string_view id = managedId;
    const auto plain = workspacePrefix(root);
    if (!holdsColon(root) && id.starts_with(plain) && !holdsColon(id.substr(plain.size())))
        return managedId.substr(plain.size());
    const auto escaped = escapedPrefix(root);
    if (id.starts_with(escaped)) return unescapedIdPart(id.substr(escaped.size()));
    return std::nullopt;
}

const std::string& ManagedServiceRecords::hostInstanceId() {
    HostInstance::mark();
    return HostInstance::id();
}

const platform::HostInstanceMark& ManagedServiceRecords::hostInstanceMark() { return HostInstance::mark(); }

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
    std::lock_guard guard(lock_);
    std::set<std::string> names;
    for (const auto& [id, service] : services_)
        if (auto name = serviceNameIn(id, root)) names.insert(std::move(*name));
    return names;
}

std::vector<std::pair<std::string, StartedService>> ManagedServiceRecords::takeWorkspace(
    const std::string& root, const std::optional<std::set<std::string>>& ids) {
    std::lock_guard guard(lock_);
    std::vector<std::pair<std::string, StartedService>> taken;
    for (auto entry = services_.begin(); entry != services_.end();) {
        if (serviceNameIn(entry->first, root) && (!ids || ids->count(entry->first) != 0)) {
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
