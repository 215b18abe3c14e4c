// SqliteRegularFileOpens: the replaced "open" of SQLite's unix file layer and the thread mark it reads.
#include "Tamzil_Host/Files/SqliteRegularFileOpens.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tamzil::files {

namespace {

thread_local bool sqliteRegularOpensOnThisThread = false;
sqlite3_syscall_ptr sqlitePlainOpen = nullptr;

int sqliteRegularFileOpen(const char* path, int flags, int mode) {
    const auto plain = reinterpret_cast<int (*)(const char*, int, int)>(sqlitePlainOpen);
    if (!sqliteRegularOpensOnThisThread) return plain(path, flags, mode);
    const int file = plain(path, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (file < 0) return file;
    struct stat info {};
    if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode)) {
        if (!(flags & O_NONBLOCK)) ::fcntl(file, F_SETFL, ::fcntl(file, F_GETFL) & ~O_NONBLOCK);
        return file;
    }
    ::close(file);
    errno = ENXIO;
    return -1;
}

bool installSqliteRegularFileOpen() {
    sqlite3_vfs* const files = sqlite3_vfs_find("unix");
    if (!files || files->iVersion < 3 || !files->xGetSystemCall || !files->xSetSystemCall) return false;
    sqlitePlainOpen = files->xGetSystemCall(files, "open");
    return sqlitePlainOpen &&
           files->xSetSystemCall(files, "open", reinterpret_cast<sqlite3_syscall_ptr>(&sqliteRegularFileOpen)) == SQLITE_OK;
}

// Installed while the program loads, before any thread can be inside SQLite.
const bool sqliteRegularFileOpenInstalled = installSqliteRegularFileOpen();

}  // namespace

bool SqliteRegularFileOpens::available() { return sqliteRegularFileOpenInstalled; }

SqliteRegularFileOpens::SqliteRegularFileOpens() { sqliteRegularOpensOnThisThread = true; }

SqliteRegularFileOpens::~SqliteRegularFileOpens() { sqliteRegularOpensOnThisThread = false; }

}  // namespace tamzil::files
