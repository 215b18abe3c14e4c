// The mark of a thread that calls share (an I/O loop, the main executor), where no disk call may run.
#pragma once

namespace tamzil::platform {

// A thread marked here never opens, stats, reads, writes, lists or syncs a file: a disk that
// stops answering would hold every call behind it. Where the disk call filter is on (the test
// programs; the programs with its environment switch), marking a thread also puts it under the
// filter (Platform/Threads/DiskCallFilter), for good: the kernel then traps each such call.
class DiskCallRestriction {
public:
    // Marks the calling thread for the rest of its life; `role` is a literal that names it.
    static void markThisThread(const char* role) noexcept;
    // A mark the filter does not enforce, which the test programs' library-call check alone sees:
    // for a test's own thread that runs the services under test for a while, and the case's file
    // work around them. Null ends it.
    static void markWithoutFilter(const char* role) noexcept;
    // The calling thread's role while it is marked and no allowance is open, else null.
    static const char* restrictedRole() noexcept;
    // The calling thread's role, allowance or not; null when it was never marked.
    static const char* markedRole() noexcept;
    static bool allowanceOpen() noexcept;

    // A reviewed disk call on a marked thread, each named where it is opened with why it
    // cannot wait (the reason is a literal). Scopes nest.
    class Allowance {
    public:
        explicit Allowance(const char* reason) noexcept;
        ~Allowance();
        Allowance(const Allowance&) = delete;
        Allowance& operator=(const Allowance&) = delete;
    };
};

}  // namespace tamzil::platform
