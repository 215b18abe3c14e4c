// Another process held through its pidfd, so that what is sent to it never reaches a process that took its pid later.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <sys/types.h>

namespace tamzil::platform {

// A pidfd opened when the process was found. What is read about it by pid (its environment, its
// start time) belongs to it when `ended()` is still false afterwards: its pid is not free for
// another process before it has ended.
class ProcessHandle {
public:
    // The process that has this pid now; invalid when none has, or the kernel gives no pidfds.
    static ProcessHandle open(pid_t pid);

    bool valid() const { return pidfd_.get() >= 0; }
    pid_t pid() const { return pid_; }
    // True once the process has ended, reaped or not; true for an invalid handle.
    bool ended() const;
    // Sends the signal to the process; false when it has gone (or the handle is invalid).
    bool signal(int signal) const;

private:
    ProcessHandle(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    pid_t pid_ = 0;
    UniqueDescriptor pidfd_;
};

}  // namespace tamzil::platform
