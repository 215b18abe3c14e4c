// A child's end as waitpid tells it, asked without blocking: a pidfd that reads as ready is only a hint.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tamzil::host {

// Asio's epoll reactor can report a wait on a pidfd done while the child still runs: a readiness
// it took for a descriptor whose record it has just reused reaches the new one. So whoever
// awaits a child's end through its pidfd asks waitpid without blocking and waits again while the
// child runs; a blocking waitpid there would hold the strand that reads the child's pipes, and a
// child with more output than a pipe holds would then never end.
struct ChildReap {
    // The child has ended and is reaped now, or it cannot be waited for (reaped elsewhere).
    bool ended = false;
    // The wait status, when this look reaped the child.
    std::optional<int> waitStatus;

    static ChildReap ifEnded(pid_t pid);
    // The same question, with the child left unreaped for whoever reaps it.
    static bool hasEnded(pid_t pid);
};

}  // namespace tamzil::host
