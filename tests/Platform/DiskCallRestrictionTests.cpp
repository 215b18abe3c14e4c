// The kernel's check of disk calls on marked threads: each fails its case with the call, the path and the stack, and is still carried out; kernel views, pipes, sockets and event counters pass.
#include "Platform/Files/DiskCallRestriction.hpp"
#include "Platform/Threads/DiskCallFilter.hpp"
#include "Platform/Threads/UnfilteredThreads.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/post.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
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
    const std::string raw = file("raw");
    const std::string statted = file("statted");
    const std::string described = file("described");
    const std::string statxed = file("statxed");
    const std::string listed = folder("listed");
    const std::string linkTarget = file("link-target");
    const std::string renamed = file("renamed");
    const std::string modes = file("modes");
    const std::string times = file("times");
    const std::string cut = file("cut");
    const std::string synced = file("synced");
    const std::string copied = file("copied");
    const std::string attributes = file("attributes");
    const std::string streamed = file("streamed");
    const std::string tested = file("tested");
    const std::string watched = folder("watched");
    const std::string entered = folder("entered");
    const std::string database = (folder_.path() / "store.db").string();
    const std::string missingProgram = (folder_.path() / "no-such-program").string();
    const int atDescriptor = ::open(atFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int describedFile = ::open(described.c_str(), O_RDONLY | O_CLOEXEC);
    const int listedFolder = ::open(listed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int syncable = ::open(synced.c_str(), O_WRONLY | O_CLOEXEC);
    const int copySource = ::open(copied.c_str(), O_RDONLY | O_CLOEXEC);
    const int events = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(atDescriptor, 0);
    ASSERT_GE(describedFile, 0);
    ASSERT_GE(listedFolder, 0);
    ASSERT_GE(syncable, 0);
    ASSERT_GE(copySource, 0);
    ASSERT_GE(events, 0);
    const std::string workingFolder = std::filesystem::current_path().string();

    // Kernel names: the filter sees system calls, whichever library made them (raw syscall()s too).
    const std::vector<Case> cases{
        {"openat", opened, [&] { ::close(::open(opened.c_str(), O_RDONLY | O_CLOEXEC)); }},
        {"openat", atFolder + "/new", [&] { ::close(::openat(atDescriptor, "new", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }},
        {"openat2", raw, [&] {
             open_how how{};
             how.flags = O_RDONLY | O_CLOEXEC;
             how.resolve = RESOLVE_NO_SYMLINKS;
             ::close(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, raw.c_str(), &how, sizeof how)));
         }},
        {"newfstatat", statted, [&] { struct stat facts {}; ::stat(statted.c_str(), &facts); }},
        {"newfstatat", described, [&] { struct stat facts {}; ::fstat(describedFile, &facts); }},
        {"statx", statxed, [&] { struct statx facts {}; ::statx(AT_FDCWD, statxed.c_str(), 0, STATX_SIZE, &facts); }},
        {"getdents64", listed, [&] { char entries[4096]; (void)::syscall(SYS_getdents64, listedFolder, entries, sizeof entries); }},
        {"readlink", linkTarget, [&] { char out[PATH_MAX]; (void)::readlink(linkTarget.c_str(), out, sizeof out); }},
        {"access", tested, [&] { (void)::access(tested.c_str(), R_OK); }},
        {"mkdir", folder_.path().string() + "/made", [&] { ::mkdir((folder_.path() / "made").c_str(), 0700); }},
        {"link", linkTarget, [&] { ::link(linkTarget.c_str(), (folder_.path() / "hard").c_str()); }},
        {"symlink", folder_.path().string() + "/soft", [&] { ::symlink(linkTarget.c_str(), (folder_.path() / "soft").c_str()); }},
        {"renameat2", renamed, [&] {
             (void)::syscall(SYS_renameat2, AT_FDCWD, renamed.c_str(), AT_FDCWD, (folder_.path() / "renamed-2").c_str(), 0);
         }},
        {"chmod", modes, [&] { ::chmod(modes.c_str(), 0600); }},
        {"utimensat", times, [&] { ::utimensat(AT_FDCWD, times.c_str(), nullptr, 0); }},
        {"truncate", cut, [&] { (void)::truncate(cut.c_str(), 1); }},
        {"statfs", folder_.path().string(), [&] { struct statvfs facts {}; ::statvfs(folder_.path().c_str(), &facts); }},
        {"getxattr", attributes, [&] { char value[64]; (void)::getxattr(attributes.c_str(), "user.none", value, sizeof value); }},
        {"inotify_add_watch", watched, [&] { (void)::inotify_add_watch(events, watched.c_str(), IN_CREATE); }},
        {"chdir", workingFolder, [&] { (void)::chdir(workingFolder.c_str()); }},
        {"execve", missingProgram, [&] {
             char* const arguments[] = {const_cast<char*>(missingProgram.c_str()), nullptr};
             (void)::execve(missingProgram.c_str(), arguments, environ);
         }},
        {"fsync", synced, [&] { ::fsync(syncable); }},
        {"fdatasync", synced, [&] { ::fdatasync(syncable); }},
        {"fallocate", synced, [&] { (void)::fallocate(syncable, 0, 0, 16); }},
        {"copy_file_range", copied, [&] { (void)::copy_file_range(copySource, nullptr, syncable, nullptr, 4, 0); }},
        {"openat", streamed, [&] { std::ifstream stream(streamed); }},
        {"newfstatat", tested, [&] { (void)std::filesystem::exists(tested); }},
        {"openat", database, [&] {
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
    for (const int descriptor : {atDescriptor, describedFile, listedFolder, syncable, copySource, events}) ::close(descriptor);
}

// Named so that the stack of its disk call can be found in the failure.
__attribute__((noinline)) void statTheFileNamedInTheStack(const std::string& path) {
    struct stat facts {};
    ::stat(path.c_str(), &facts);
    asm volatile("" ::: "memory");
}

TEST_F(DiskCallRestrictionTest, AFindingCarriesTheStackOfItsCall) {
    const std::string statted = file("statted-with-stack");
    const auto failures = failuresOnMarkedThread([&] { statTheFileNamedInTheStack(statted); });
    EXPECT_TRUE(anyHolds(failures, "statTheFileNamedInTheStack")) << joined(failures);
}

TEST_F(DiskCallRestrictionTest, ThreadsStartedFromAMarkedOneAreCheckedAndUnfilteredOnesAreNot) {
    const std::string started = file("started");
    const std::string unfiltered = file("unfiltered");
    const auto inherited = failuresOnMarkedThread([&] {
        std::thread([&] { struct stat facts {}; ::stat(started.c_str(), &facts); }).join();
    });
    EXPECT_TRUE(anyHolds(inherited, "newfstatat(\"" + started + "\")")) << joined(inherited);
    EXPECT_TRUE(anyHolds(inherited, "a thread started by one that calls share")) << joined(inherited);
    const auto apart = failuresOnMarkedThread([&] {
        UnfilteredThreads::start([&] {
            struct stat facts {};
            ::stat(unfiltered.c_str(), &facts);
            EXPECT_FALSE(DiskCallFilter::appliesToThisThread());
        }).join();
    });
    EXPECT_TRUE(apart.empty()) << joined(apart);
}

TEST_F(DiskCallRestrictionTest, ACallTrappedOnAMarkedThreadIsStillCarriedOut) {
    const std::string made = (folder_.path() / "made-on-the-loop").string();
    int result = -1;
    int error = 0;
    const auto failures = failuresOnMarkedThread([&] {
        result = ::mkdir(made.c_str(), 0700);
        error = errno;
    });
    EXPECT_EQ(result, 0) << std::strerror(error);
    EXPECT_TRUE(std::filesystem::is_directory(made));
    int again = 0;
    failuresOnMarkedThread([&] {
        again = ::mkdir(made.c_str(), 0700) == 0 ? 0 : errno;
    });
    EXPECT_EQ(again, EEXIST);
}

TEST_F(DiskCallRestrictionTest, KernelViewsPipesSocketsEventCountersAndAllowedCallsPass) {
    const std::string allowed = file("allowed");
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
            struct stat facts {};
            ::fstat(counter, &facts);
            ::close(counter);
        },
        [] {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return;
            char byte = 'x';
            (void)::write(ends[1], &byte, 1);
            (void)::read(ends[0], &byte, 1);
            struct stat facts {};
            ::fstat(ends[0], &facts);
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
        [] {
            // A child forked from a marked thread keeps the filter to its end, and tells nothing.
            const pid_t child = ::fork();
            if (child == 0) {
                struct stat facts {};
                ::_exit(::stat("/", &facts) == 0 ? 0 : 1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto failures = failuresOnMarkedThread(cases[i]);
        EXPECT_TRUE(failures.empty()) << "case " << i << " failed:\n" << joined(failures);
    }
}

}  // namespace
}  // namespace tamzil::platform
