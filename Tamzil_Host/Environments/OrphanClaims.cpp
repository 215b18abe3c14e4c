// Takes the marks orphaned services are claimed under and keeps them for the life of the process.
#include "Tamzil_Host/Environments/OrphanClaims.hpp"

#include "Platform/Processes/ProcessTable.hpp"

#include <mutex>
#include <set>
#include <vector>

namespace tamzil::host {

namespace {

struct KeptClaims {
    std::mutex lock;
    std::vector<std::unique_ptr<platform::HostInstanceMark>> marks;
    std::set<std::string> noticed;
};

KeptClaims& keptClaims() {
    static KeptClaims kept;
    return kept;
}

}  // namespace

OrphanClaims::~OrphanClaims() {
    auto& kept = keptClaims();
    std::lock_guard guard(kept.lock);
    for (auto& [name, mark] : taken_) kept.marks.push_back(std::move(mark));
}

std::optional<std::string> OrphanClaims::claimName(const std::optional<std::string>& hostInstance, pid_t pid) {
    if (hostInstance && platform::HostInstanceMark::isInstanceId(*hostInstance)) return *hostInstance;
    const auto started = platform::processStartTicks(pid);
    if (!started) return std::nullopt;
    return "process-" + std::to_string(pid) + "-" + std::to_string(*started);
}

bool OrphanClaims::firstNotice(const std::string& name) {
    auto& kept = keptClaims();
    std::lock_guard guard(kept.lock);
    return kept.noticed.insert(name).second;
}

bool OrphanClaims::take(const std::string& name) {
    if (taken_.count(name) != 0) return true;
    auto mark = std::make_unique<platform::HostInstanceMark>(name);
    if (!mark->held()) return false;
    taken_.emplace(name, std::move(mark));
    return true;
}

}  // namespace tamzil::host
