// Tests of the hook on SQLite's opens: only a marked thread's opens are kept to regular files.
#include "Tamzil_Host/Files/SqliteDatabase.hpp"
#include "Tamzil_Host/Files/SqliteRegularFileOpens.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <string>
#include <vector>

namespace {

using tamzil::files::SqliteConnection;
using tamzil::files::SqliteError;
using tamzil::files::SqliteRegularFileOpens;

// Whether SQLite opens the file read-only and reads its schema; a device SQLite's own open
// takes reads as an empty database.
bool sqliteHookOpensAndReads(const std::string& path) {
    try {
        SqliteConnection connection(path, SQLITE_OPEN_READONLY);
        auto tables = connection.prepare("SELECT count(*) FROM sqlite_master");
        return tables.step();
    } catch (const SqliteError&) {
        return false;
    }
}

TEST(SqliteRegularFileOpens, OnlyTheMarkedThreadsOpensKeepToRegularFiles) {
    ASSERT_TRUE(SqliteRegularFileOpens::available());
    tamzil::testing::TemporaryDirectory folder;
    const std::string database = (folder.path() / "regular.db").string();
    SqliteConnection(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).execute("CREATE TABLE t (x)");

    enum class Mark { none, thisThread, otherThread };
    struct Case {
        const char* name;
        Mark mark;
        std::string path;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"a device on the marked thread", Mark::thisThread, "/dev/null", false},
        {"a regular file on the marked thread", Mark::thisThread, database, true},
        {"a device while another thread is marked", Mark::otherThread, "/dev/null", true},
        {"a device with no thread marked", Mark::none, "/dev/null", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A thread that holds a scope until the case has opened its file.
        std::promise<void> marked;
        std::promise<void> opened;
        std::future<void> other;
        if (c.mark == Mark::otherThread) {
            other = std::async(std::launch::async, [&marked, end = opened.get_future()] {
                const SqliteRegularFileOpens scope;
                marked.set_value();
                end.wait();
            });
            marked.get_future().wait();
        }
        bool opens = false;
        if (c.mark == Mark::thisThread) {
            const SqliteRegularFileOpens scope;
            opens = sqliteHookOpensAndReads(c.path);
        } else {
            opens = sqliteHookOpensAndReads(c.path);
        }
        // After its scope the thread's opens are SQLite's own again.
        EXPECT_TRUE(sqliteHookOpensAndReads("/dev/null"));
        EXPECT_EQ(opens, c.opens);
        opened.set_value();
        if (other.valid()) other.get();
    }
}

}  // namespace
