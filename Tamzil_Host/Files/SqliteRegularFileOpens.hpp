// The process-wide hook on SQLite's opens that keeps the opens of a marked thread to regular files, without waiting.
#pragma once

namespace tamzil::files {

// PROCESS-WIDE. SQLite's "unix" file layer makes its open(2) calls through one table of
// system calls that every connection of the process shares; this file replaces the table's
// "open" entry. It does so once, while the program loads (before any thread can be inside
// SQLite), and only when that layer lets a system call be replaced (version 3 or later,
// with xGetSystemCall and xSetSystemCall); otherwise nothing is replaced and available()
// is false. From then on every file SQLite opens anywhere in the process (a database, its
// journal, WAL and shared memory) passes through the hook:
//  - on a thread where an SqliteRegularFileOpens is alive, the open waits for nothing
//    (O_NONBLOCK, and O_NOCTTY) and keeps only a regular file: anything else is closed and
//    the open fails with ENXIO, which SQLite reports as a failure to open; a regular file gets
//    its blocking mode back unless SQLite asked for O_NONBLOCK;
//  - on every other thread it is SQLite's own open, unchanged.
// So a FIFO or device that someone else put at one of those names can never hold a thread
// that reads a database it does not own; a check before the open would leave time to swap
// one in.
class SqliteRegularFileOpens {
public:
    // Whether the hook is in place; without it a scope changes nothing.
    static bool available();

    // Marks the calling thread until the scope ends; scopes do not nest.
    SqliteRegularFileOpens();
    ~SqliteRegularFileOpens();
    SqliteRegularFileOpens(const SqliteRegularFileOpens&) = delete;
    SqliteRegularFileOpens& operator=(const SqliteRegularFileOpens&) = delete;
};

}  // namespace tamzil::files
