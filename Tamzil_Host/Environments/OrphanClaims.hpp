// The claims a boot reconcile takes on orphaned services before it signals them, so that one host reaps each.
#pragma once

#include "Platform/Instances/HostInstanceMark.hpp"

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

// An orphan is claimed under a mark: the instance mark of the gone host it names, so that one
// reconcile takes all of that host's services; or, for a process that names no host by a proper
// id, a mark named by the process itself (its pid and start time). A reconcile that cannot take
// the mark leaves the orphan alone: a live host holds it, or another reconcile that reaps it.
// What a reconcile took is kept for the rest of its process, so that no later reconcile, whose
// view of the process table may be older, signals the same orphans again.
class OrphanClaims {
public:
    OrphanClaims() = default;
    // Hands what was taken to the process's keep.
    ~OrphanClaims();
    OrphanClaims(const OrphanClaims&) = delete;
    OrphanClaims& operator=(const OrphanClaims&) = delete;

    // The mark an orphan is claimed under: its host's instance id when that is one, else the
    // process's own name; nothing when the process's start time cannot be read (it has gone).
    static std::optional<std::string> claimName(const std::optional<std::string>& hostInstance, pid_t pid);
    // True when this reconcile holds the mark, taken now or for an earlier orphan.
    bool take(const std::string& name);
    // True the first time in this process that a service of this name (a process's own, see
    // claimName) is left alone for want of knowing its host: it is said once, not at each reconcile.
    static bool firstNotice(const std::string& name);

private:
    std::map<std::string, std::unique_ptr<platform::HostInstanceMark>> taken_;
};

}  // namespace tamzil::host
