// The test programs' check of disk calls on marked threads: each disk call fails its case with the call and the path; kernel views, pipes, sockets and event counters do not.
#include "Platform/Files/DiskCallRestriction.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/post.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::platform {
namespace {

using tamzil::testing::IoThread;
using tamzil::testing::TemporaryDirectory;

// The failures the work made on a test's I/O loop thread, which is marked.
std::vector<std::string> failuresOnMarkedThread(const std::function<void()>& work) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        IoThread io;
        std::promise<void> done;
        boost::asio::post(io.context(), [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    std::vector<std::string> failures;
    for (int i = 0; i < results.size(); ++i) failures.emplace_back(results.GetTestPartResult(i).message());
    return failures;
}

bool anyHolds(const std::vector<std::string>& failures, const std::string& part) {
    for (const auto& failure : failures)
        if (failure.find(part) != std::string::npos) return true;
    return false;
}

std::string joined(const std::vector<std::string>& failures) {
    std::string all;
    for (const auto& failure : failures) all += failure + "\n";
    return all;
}

class DiskCallRestrictionTest : public ::testing::Test {
protected:
    // A file of its own for each case, so that each is reported on its own.
    std::string file(const std::string& name) {
        const auto path = folder_.path() / name;
        std::ofstream(path) << "bytes";
        return path.string();
    }
    std::string folder(const std::string& name) {
        const auto path = folder_.path() / name;
        std::filesystem::create_directory(path);
        return path.string();
    }

    TemporaryDirectory folder_;
};

TEST_F(DiskCallRestrictionTest, EachDiskCallOnAMarkedThreadFailsItsCaseWithTheCallAndThePath) {
    struct Case {
        const char* call;
        std::string path;
        std::function<void()> work;
    };
    const std::string opened = file("opened");
    const std::string atFolder = folder("at");
    const std::string statted = file("statted");
    const std::string lstatted = file("lstatted");
    const std::string fstatatted = file("fstatatted");
    const std::string statxed = file("statxed");
    const std::string listed = folder("listed");
    const std::string resolved = file("resolved");
    const std::string read = file("read");
    const std::string written = file("written");
    const std::string synced = file("synced");
    const std::string streamed = file("streamed");
    const std::string tested = file("tested");
    const std::string database = (folder_.path() / "store.db").string();
    const int readable = ::open(read.c_str(), O_RDONLY | O_CLOEXEC);
    const int writable = ::open(written.c_str(), O_WRONLY | O_CLOEXEC);
    const int syncable = ::open(synced.c_str(), O_WRONLY | O_CLOEXEC);
    const int atDescriptor = ::open(atFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(readable, 0);
    ASSERT_GE(writable, 0);
    ASSERT_GE(syncable, 0);
    ASSERT_GE(atDescriptor, 0);

    const std::vector<Case> cases{
        {"open", opened, [&] { ::close(::open(opened.c_str(), O_RDONLY | O_CLOEXEC)); }},
        {"openat", atFolder, [&] { ::close(::openat(atDescriptor, "new", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }},
        {"stat", statted, [&] { struct stat facts {}; ::stat(statted.c_str(), &facts); }},
        {"lstat", lstatted, [&] { struct stat facts {}; ::lstat(lstatted.c_str(), &facts); }},
        {"fstatat", fstatatted, [&] { struct stat facts {}; ::fstatat(AT_FDCWD, fstatatted.c_str(), &facts, 0); }},
        {"statx", statxed, [&] { struct statx facts {}; ::statx(AT_FDCWD, statxed.c_str(), 0, STATX_SIZE, &facts); }},
        {"opendir", listed, [&] { ::closedir(::opendir(listed.c_str())); }},
        {"realpath", resolved, [&] { char out[PATH_MAX]; ::realpath(resolved.c_str(), out); }},
        {"read", read, [&] { char bytes[4]; (void)::read(readable, bytes, sizeof bytes); }},
        {"write", written, [&] { (void)::write(writable, "x", 1); }},
        {"fsync", synced, [&] { ::fsync(syncable); }},
        {"fopen", streamed, [&] { std::ifstream stream(streamed); }},
        {"stat", tested, [&] { (void)std::filesystem::exists(tested); }},
        {"open", database, [&] {
             sqlite3* store = nullptr;
             sqlite3_open_v2(database.c_str(), &store, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
             sqlite3_exec(store, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
             sqlite3_close(store);
         }},
    };
    for (const Case& each : cases) {
        const auto failures = failuresOnMarkedThread(each.work);
        const std::string expected = std::string(each.call) + "(\"" + each.path + "\")";
        EXPECT_TRUE(anyHolds(failures, expected)) << "expected " << expected << ", got:\n" << joined(failures);
    }
    for (const int descriptor : {readable, writable, syncable, atDescriptor}) ::close(descriptor);
}

TEST_F(DiskCallRestrictionTest, KernelViewsPipesSocketsEventCountersAndAllowedCallsPass) {
    const std::string allowed = file("allowed");
    const std::string unmarked = file("unmarked");
    const std::vector<std::function<void()>> cases{
        [] {
            char line[256];
            std::FILE* status = std::fopen("/proc/self/status", "re");
            while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
            }
            if (status != nullptr) std::fclose(status);
        },
        [] { ::close(::open("/dev/null", O_WRONLY | O_CLOEXEC)); },
        [] {
            DIR* processes = ::opendir("/proc");
            while (processes != nullptr && ::readdir(processes) != nullptr) {
            }
            if (processes != nullptr) ::closedir(processes);
        },
        [] {
            const int counter = ::eventfd(0, EFD_CLOEXEC);
            eventfd_t value = 1;
            (void)::write(counter, &value, sizeof value);
            (void)::read(counter, &value, sizeof value);
            ::close(counter);
        },
        [] {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return;
            char byte = 'x';
            (void)::write(ends[1], &byte, 1);
            (void)::read(ends[0], &byte, 1);
            ::close(ends[0]);
            ::close(ends[1]);
        },
        [] {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
            char byte = 'x';
            (void)::write(ends[0], &byte, 1);
            (void)::read(ends[1], &byte, 1);
            ::close(ends[0]);
            ::close(ends[1]);
        },
        [&] {
            DiskCallRestriction::Allowance reviewed("the case's own reviewed call");
            struct stat facts {};
            ::stat(allowed.c_str(), &facts);
        },
        [&] {
            // An unmarked thread started from the marked one has no mark.
            std::thread([&] { struct stat facts {}; ::stat(unmarked.c_str(), &facts); }).join();
        },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto failures = failuresOnMarkedThread(cases[i]);
        EXPECT_TRUE(failures.empty()) << "case " << i << " failed:\n" << joined(failures);
    }
}

}  // namespace
}  // namespace tamzil::platform
