// The one flag that stops the host from starting processes once its quit ends them.
#include "Platform/Processes/SpawnGate.hpp"

#include "Platform/Processes/OwnChildren.hpp"

#include <atomic>
#include <csignal>

namespace tamzil::platform {

namespace {

std::atomic<bool> shutForGood{false};

}  // namespace

void SpawnGate::shut() { shutForGood.store(true); }

bool SpawnGate::isShut() { return shutForGood.load(); }

bool SpawnGate::admit(pid_t child) {
    // Before anything else: the adopted children's reaping leaves this one to its spawner.
    OwnChildren::note(child);
    if (!shutForGood.load()) return true;
    // Not reaped yet, so the pid is still this child's.
    ::kill(child, SIGKILL);
    return false;
}

}  // namespace tamzil::platform
