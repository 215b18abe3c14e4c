// A home's host lock works whatever lies at its name: a link, a file this user may not write, one
// it cannot open at all.
#include "Platform/Instances/HomeFolderLock.hpp"
#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace tamzil;
namespace fs = std::filesystem;

// While it lives, this thread opens files as the modes say, as root too: the capabilities that
// pass over them are out of its effective set (a thread's own, so no other thread is touched).
class FileModesApply {
public:
    FileModesApply() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            lowered[capability / 32].effective &= ~(1u << (capability % 32));
        applied_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~FileModesApply() {
        if (applied_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool applied() const { return applied_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool applied_ = false;
};

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct stat statOf(const fs::path& path, bool followLinks = true) {
    struct stat info {};
    if ((followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) info.st_ino = 0;
    return info;
}

// How many of this process's descriptors are open on the file at the path.
int descriptorsOpenOn(const fs::path& path) {
    const auto wanted = statOf(path);
    int count = 0;
    for (const auto& descriptor : fs::directory_iterator("/proc/self/fd")) {
        const auto open = statOf(descriptor.path());
        if (open.st_ino != 0 && open.st_dev == wanted.st_dev && open.st_ino == wanted.st_ino) ++count;
    }
    return count;
}

// What lies at the name before the claim opens it, and what must hold of it afterwards.
struct LockFileCase {
    std::string name;
    std::function<void(const fs::path& lock, const fs::path& beside)> prepare;
    bool keepsTheFile;  // the claim opens what is there, rather than a file of its own in its place
};

TEST(HostHomeClaim, TakesTheLockWhateverLiesAtItsName) {
    const std::vector<LockFileCase> cases = {
        {"a link to a file",
         [](const fs::path& lock, const fs::path& beside) {
             std::ofstream(beside) << "another program's";
             fs::create_symlink(beside, lock);
         },
         false},
        {"a link to nothing", [](const fs::path& lock, const fs::path& beside) { fs::create_symlink(beside, lock); }, false},
        {"a file this user may only read (a run as root left it)",
         [](const fs::path& lock, const fs::path&) {
             std::ofstream(lock) << "";
             fs::permissions(lock, fs::perms::owner_read);
         },
         true},
        {"a file this user can neither read nor write",
         [](const fs::path& lock, const fs::path&) {
             std::ofstream(lock) << "";
             fs::permissions(lock, fs::perms::none);
         },
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        tamzil::testing::TemporaryDirectory home;
        const auto lock = home.path() / platform::HostHomeClaim::fileName;
        const auto beside = home.path() / "elsewhere";
        row.prepare(lock, beside);
        const auto before = statOf(lock, false);
        const auto target = fs::exists(beside) ? std::optional<std::string>(contents(beside)) : std::nullopt;

        const FileModesApply modes;
        ASSERT_TRUE(modes.applied());
        std::optional<platform::HostHomeClaim> claim;
        ASSERT_NO_THROW(claim.emplace(lock));
        EXPECT_TRUE(claim->take());
        // A second host of the home opens the same file, and finds it locked.
        platform::HostHomeClaim second(lock);
        EXPECT_FALSE(second.take());

        const auto after = statOf(lock, false);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        // A file of its own has the claim's mode; one kept is as it was (a freed inode's number
        // may come back, so the mode tells the two apart).
        if (row.keepsTheFile) EXPECT_EQ(std::pair(after.st_ino, after.st_mode), std::pair(before.st_ino, before.st_mode));
        else EXPECT_EQ(after.st_mode & 07777, 0600u);
        // What a link named is left as it was.
        if (target) EXPECT_EQ(contents(beside), *target);
        EXPECT_EQ(fs::exists(beside), target.has_value());
        // Both hold the file now at the name, the one the other hosts look for.
        EXPECT_EQ(descriptorsOpenOn(lock), 2);
    }
}

// The home folder's lock is waited for up to its limit: a holder that keeps it past the limit
// leaves the step to run as if alone, and one that lets it go before hands it on.
TEST(HomeFolderLock, IsWaitedForUpToItsLimitOnly) {
    tamzil::testing::TemporaryDirectory home;
    for (const bool letGo : {false, true}) {
        SCOPED_TRACE(letGo ? "let go within the limit" : "kept past the limit");
        platform::UniqueDescriptor other(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Waited for: the kernel wait a lock gave up on before takes the lock once it is free, and
        // lets it go at once.
        ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
        platform::TimerClock::Hold hold;
        bool held = false, timedOut = false;
        std::thread waiter([&] {
            const platform::HomeFolderLock lock(home.path());
            held = lock.held();
            timedOut = lock.timedOut();
        });
        const bool waited = hold.awaitWaits(platform::HomeFolderLock::waitName, 1);
        if (waited && !letGo) hold.advance(platform::HomeFolderLock::waitLimit);
        // Let go in any case, so that a wait without a limit ends too.
        if (waited && !letGo) waiter.join();
        other.reset();
        if (waiter.joinable()) waiter.join();
        EXPECT_TRUE(waited) << "no bounded wait began";
        EXPECT_EQ(held, letGo);
        EXPECT_EQ(timedOut, !letGo);
    }
}

}  // namespace
