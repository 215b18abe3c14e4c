// Lists a process's descendants through pidfds and signals them through those.
#include "Tamzil_Host/Processes/HeldDescendants.hpp"

#include "Platform/Processes/ProcessTable.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include <algorithm>
#include <set>

namespace tamzil::host {

HeldDescendants HeldDescendants::list(pid_t ancestor) {
    HeldDescendants listed;
    const auto ancestorStart = platform::processStartTicks(ancestor);
    if (!ancestorStart) return listed;
    for (const pid_t pid : ProcessTree::descendants(ancestor)) {
        if (ProcessTree::isProtected(pid)) continue;
        auto handle = platform::ProcessHandle::open(pid);
        if (handle.valid()) listed.held_.push_back(std::move(handle));
    }
    // Held from here on: a pid freed and taken by another between the first listing and its
    // pidfd is not below the ancestor now, or began before it did.
    const auto below = ProcessTree::descendants(ancestor);
    const std::set<pid_t> stillBelow(below.begin(), below.end());
    std::erase_if(listed.held_, [&](const platform::ProcessHandle& held) {
        if (stillBelow.count(held.pid()) == 0) return true;
        const auto start = platform::processStartTicks(held.pid());
        return !start || *start < *ancestorStart || held.ended();
    });
    return listed;
}

void HeldDescendants::signal(int signal) const {
    for (const auto& held : held_) held.signal(signal);
}

bool HeldDescendants::allEnded() {
    std::erase_if(held_, [](const platform::ProcessHandle& held) { return held.ended(); });
    return held_.empty();
}

std::vector<pid_t> HeldDescendants::pids() const {
    std::vector<pid_t> pids;
    for (const auto& held : held_) pids.push_back(held.pid());
    return pids;
}

}  // namespace tamzil::host
