// The mark of a thread that calls share (an I/O loop, the main executor), where no disk call may run.
#pragma once

namespace tamzil::platform {

// A thread marked here never opens, stats, reads, writes, lists or syncs a file: a disk that
// stops answering would hold every call behind it. The test programs check the rule at each
// such call (tests/support/DiskCallCheck.cpp) and fail the case that made it; the program
// itself only keeps the mark, and its loops' stalls are logged by `LoopStallWatch`.
class DiskCallRestriction {
public:
    // Marks the calling thread for the rest of its life; `role` is a literal that names it.
    static void markThisThread(const char* role) noexcept;
    // The calling thread's role while it is marked and no allowance is open, else null.
    static const char* restrictedRole() noexcept;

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
