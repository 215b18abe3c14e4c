// Reaps a child that has ended, without ever waiting for one that has not.
#include "Tamzil_Host/Processes/ChildReap.hpp"

#include <cerrno>
#include <sys/wait.h>

namespace tamzil::host {

ChildReap ChildReap::ifEnded(pid_t pid) {
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(pid, &status, WNOHANG);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0) return {};
    if (waited == pid) return {true, status};
    return {true, std::nullopt};
}

bool ChildReap::hasEnded(pid_t pid) {
    siginfo_t info{};
    int looked = -1;
    do {
        looked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (looked < 0 && errno == EINTR);
    return looked < 0 || info.si_pid == pid;
}

}  // namespace tamzil::host
