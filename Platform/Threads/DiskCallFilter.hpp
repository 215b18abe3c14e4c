// The kernel's check that a thread calls share makes no disk call: a per-thread seccomp filter that traps them.
#pragma once

namespace tamzil::platform {

// Once enabled, every thread that DiskCallRestriction marks (and every thread it starts after)
// runs under a seccomp filter of its own that traps the system calls which name a path or wait
// on a disk: the open, stat, access, readlink, mkdir, unlink, rename, link, chmod, chown, utime,
// truncate, statfs and xattr families, inotify_add_watch, chdir, execve, getdents, fsync,
// fdatasync, fallocate, copy_file_range. The filter binds the calling thread only (no
// SECCOMP_FILTER_FLAG_TSYNC); a thread inherits its creator's, so threads that must have none
// (the disk-work runner's) are started by `UnfilteredThreads`. A trapped call is told to the
// reporter on its own thread, unless it names a kernel view or a device (/proc, /sys, a pty)
// or an allowance is open, and is then carried out as asked, so the program behaves as without
// the filter. Below every library: calls made inside glibc, SQLite or GLib, and raw syscall()s, are seen.
class DiskCallFilter {
public:
    struct Finding {
        const char* call;   // the system call's name
        const char* path;   // the path it names, or the one its descriptor stands for
        const char* role;   // the thread's role, as marked
        long thread;        // its kernel id
        void* const* frames;  // the stack from the call's own frame out
        int frameCount;
    };
    // Called on the trapped thread inside its SIGSYS handler; disk calls it makes itself are
    // carried out unchecked. It must not start processes or wait for the thread it runs on.
    using Reporter = void (*)(const Finding& finding);

    // Turns the filter on for threads marked from now on. Call it in main before any other thread
    // starts: it starts the thread that `UnfilteredThreads` starts threads from. Once per process.
    static void enable(Reporter reporter);
    static bool enabled() noexcept;

    // Installs the filter on the calling thread, once; nothing while the filter is off. Throws
    // std::system_error when the kernel refuses it.
    static void applyToThisThread();
    // Whether the calling thread runs under the filter (installed here or inherited).
    static bool appliesToThisThread() noexcept;

    // The name of the environment variable that turns the filter on in the programs ("log": each
    // trapped call is logged once), and whether the environment asks for it.
    static constexpr const char* environmentSwitch = "TAMZIL_DISK_CALL_FILTER";
    static bool askedByEnvironment();
};

}  // namespace tamzil::platform
