// The record of the children this process's spawns made.
#include "Platform/Processes/OwnChildren.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace tamzil::platform {

namespace {

std::mutex& lock() {
    static auto* const made = new std::mutex;
    return *made;
}

std::set<pid_t>& noted() {
    static auto* const made = new std::set<pid_t>;
    return *made;
}

// A look that leaves the child as it is, ended or not: only ECHILD says it is no child now.
bool isChild(pid_t pid) {
    siginfo_t info{};
    int looked = -1;
    do {
        looked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (looked < 0 && errno == EINTR);
    return looked == 0 || errno != ECHILD;
}

}  // namespace

void OwnChildren::note(pid_t child) {
    if (child <= 0) return;
    std::lock_guard guard(lock());
    noted().insert(child);
}

bool OwnChildren::holds(pid_t child) {
    std::lock_guard guard(lock());
    return noted().count(child) != 0;
}

void OwnChildren::forgetReaped() {
    std::lock_guard guard(lock());
    std::erase_if(noted(), [](pid_t pid) { return !isChild(pid); });
}

}  // namespace tamzil::platform
