// Opens, polls and signals another process through its pidfd.
#include "Platform/Processes/ProcessHandle.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamzil::platform {

ProcessHandle ProcessHandle::open(pid_t pid) {
    if (pid <= 0) return ProcessHandle(pid, -1);
    return ProcessHandle(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool ProcessHandle::ended() const {
    if (!valid()) return true;
    // A pidfd reads ready once its process has exited.
    pollfd ready{pidfd_.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) != 0;
}

bool ProcessHandle::signal(int signal) const {
    if (!valid()) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0;
}

}  // namespace tamzil::platform
