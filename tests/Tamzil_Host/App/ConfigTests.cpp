// Support paths, the persisted device id (its exits run in forked children) and the host name.
#include "Platform/Instances/HomeFolderLock.hpp"
#include "Platform/SystemFacts/ComputerName.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/SystemLog.hpp"
#include "Tamzil_Host/App/Config.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace tamzil::app {
namespace {

namespace fs = std::filesystem;

// Every line goes to standard error, where the death tests read it, and is counted.
std::atomic<int> linesLogged{0};

class StandardErrorLog final : public platform::SystemLog {
    class Handle final : public platform::SystemLogHandle {
    public:
        bool isEnabled(platform::SystemLogType) const override { return true; }
        void write(platform::SystemLogType type, std::string_view line) override {
            const char* level = type == platform::SystemLogType::error ? "error" : type == platform::SystemLogType::debug ? "debug" : "info";
            std::fprintf(stderr, "log:%s %.*s\n", level, static_cast<int>(line.size()), line.data());
            ++linesLogged;
        }
    };

public:
    std::shared_ptr<platform::SystemLogHandle> makeHandle(const std::string&, const std::string&) override {
        return std::make_shared<Handle>();
    }
};

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string escapedForRegex(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Exactly the canonical lower-case text of a UUID: 8-4-4-4-12 hexadecimal digits.
bool isLowerCaseUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Runs in a forked child: the id from several threads at once, which must all
// see one value, then a report line; exits 0 only when they agree.
[[noreturn]] void reportDeviceId() {
    constexpr int threadCount = 6;
    std::atomic<const std::string*> seen[threadCount];
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) threads.emplace_back([&seen, i] { seen[i] = &Config::deviceId(); });
    for (auto& thread : threads) thread.join();
    bool same = true;
    for (const auto& id : seen) same = same && id.load() == seen[0].load();
    std::fprintf(stderr, "id=<%s> logged=%d\n", seen[0].load()->c_str(), linesLogged.load());
    std::fflush(stderr);
    std::_Exit(same && Config::deviceId() == *seen[0].load() ? 0 : 3);
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The once-per-process members are only ever touched in forked children,
        // so each child computes them afresh from this test's home folder.
        GTEST_FLAG_SET(death_test_style, "fast");
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        static host::RemoteLogger logger(std::make_shared<StandardErrorLog>(), "test");
        Config::useLogger(logger);
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    fs::path supportFolder() const { return home_.path() / ".tamzil"; }
    fs::path idFile() const { return supportFolder() / "mac-host-device-id"; }

    testing::TemporaryDirectory home_;
    std::optional<std::string> savedHome_;
};

TEST_F(ConfigTest, FirstLaunchCreatesThePrivateSupportFolderAndAnIdThatTheNextLaunchReadsBack) {
    EXPECT_EXIT(reportDeviceId(), ::testing::ExitedWithCode(0),
                "log:error \\[device\\] Generated new host deviceId \xE2\x80\x94 phones must re-pair "
                "\\{\"deviceId\":\"[0-9a-f-]{36}\"\\}\nid=<[0-9a-f-]{36}> logged=1\n");

    const std::string stored = readFile(idFile());
    EXPECT_TRUE(isLowerCaseUuid(stored)) << stored;
    EXPECT_EQ(fs::status(supportFolder()).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EXIT(reportDeviceId(), ::testing::ExitedWithCode(0), "^id=<" + stored + "> logged=0\n$");
    EXPECT_EQ(readFile(idFile()), stored);
}

// Whether some process waits for the flock on the file or folder, as /proc/locks lists waiters
// ("-> FLOCK ..." on its inode).
bool hasFlockWaiter(const std::string& inode) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

// Polls until some process waits for the flock on the path, or until told to stop (the waiter
// that should come has ended without waiting); true when one waits.
bool awaitFlockWaiter(const fs::path& path, const std::atomic<bool>& stop) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    bool waits = false;
    tamzil::testing::eventually([&] { return stop || (waits = hasFlockWaiter(inode)); }, std::chrono::seconds(60));
    return waits;
}

// Hosts started at once on a fresh home make one id: while another host holds the home folder's
// lock, making the id, this one waits for it, then reads the id the other made.
TEST_F(ConfigTest, AMissingIdIsMadeOnceUnderTheHomeFoldersLock) {
    fs::create_directories(supportFolder());
    const int folder = ::open(supportFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    const std::string made = "0f0e0d0c-0b0a-4908-8706-050403020100";
    std::atomic<bool> childEnded{false};
    bool waited = false;
    std::thread otherHost([&] {
        waited = awaitFlockWaiter(supportFolder(), childEnded);
        if (waited) {
            writeFile(supportFolder() / "id.new", made);
            fs::rename(supportFolder() / "id.new", idFile());
        }
        // Unlocked, not only closed: the forked child holds the same open folder.
        ::flock(folder, LOCK_UN);
    });
    {
        // The forked child's clock stands still: its wait for the lock has no end but the other's.
        platform::TimerClock::Hold hold;
        EXPECT_EXIT(reportDeviceId(), ::testing::ExitedWithCode(0), "^id=<" + made + "> logged=0\n$");
    }
    childEnded = true;
    otherHost.join();
    ::close(folder);
    EXPECT_TRUE(waited) << "the launch made its own id without waiting for the home folder's lock";
}

// A process that keeps the home folder's lock past the limit: the launch says so once and makes
// its id as if alone.
TEST_F(ConfigTest, AHomeFolderLockKeptPastItsLimitIsLoggedOnceAndTheIdMadeAsIfAlone) {
    fs::create_directories(supportFolder());
    const int folder = ::open(supportFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    platform::TimerClock::Hold hold;
    // In the forked child: its held clock is stepped past the limit once its wait has begun.
    const auto launch = [&] {
        std::thread([&] { hold.awaitAndExpire(platform::HomeFolderLock::waitName, 1); }).detach();
        reportDeviceId();
    };
    EXPECT_EXIT(launch(), ::testing::ExitedWithCode(0),
                "^log:[a-z]+ \\[device\\] the home folder's lock is held by another process \xE2\x80\x94 making the "
                "device id as if alone \\{\"folder\":\"[^\"]+\",\"waited\":5\\.0\\}\n"
                "log:error \\[device\\] Generated new host deviceId [^\n]+\nid=<[0-9a-f-]{36}> logged=2\n$");
    ::close(folder);
}

TEST_F(ConfigTest, AnIdEditedByHandIsTrimmedButOtherwiseKeptAsWritten) {
    const struct {
        std::string stored;
        std::string id;
    } cases[] = {
        {"  0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\n", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
        {"\t\r\nnot-a-uuid-at-all \r\n", "not-a-uuid-at-all"},
        {"\u00a0mac-7\u2028", "mac-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        writeFile(idFile(), c.stored);
        EXPECT_EXIT(reportDeviceId(), ::testing::ExitedWithCode(0), "^id=<" + c.id + "> logged=0\n$");
        EXPECT_EQ(readFile(idFile()), c.stored);
    }
}

TEST_F(ConfigTest, ABlankIdFileEndsTheProgram) {
    writeFile(idFile(), " \n\t\r\n ");
    EXPECT_EXIT(Config::deviceId(), ::testing::ExitedWithCode(1),
                "^log:error \\[device\\] device-id file is empty; not rotating identity\n"
                "deviceId unavailable: " + escapedForRegex(idFile().string()) + " is empty\n$");
    EXPECT_EQ(readFile(idFile()), " \n\t\r\n ");
}

TEST_F(ConfigTest, AnIdFileThatCannotBeReadEndsTheProgramAndStaysAsItIs) {
    const std::string unreadable = "read failed; not rotating identity \\{\"error\":\"[^\"]+\"\\}\ndeviceId unavailable: ";
    {
        SCOPED_TRACE("not UTF-8");
        writeFile(idFile(), "\xff\xfe\xfd");
        EXPECT_EXIT(Config::deviceId(), ::testing::ExitedWithCode(1), "device-id " + unreadable + ".*is not UTF-8 text");
        EXPECT_EQ(readFile(idFile()), "\xff\xfe\xfd");
        fs::remove(idFile());
    }
    {
        SCOPED_TRACE("a folder in the file's place");
        fs::create_directories(idFile());
        EXPECT_EXIT(Config::deviceId(), ::testing::ExitedWithCode(1), "device-id " + unreadable + ".*Is a directory");
        EXPECT_TRUE(fs::is_directory(idFile()));
        fs::remove(idFile());
    }
    if (::geteuid() != 0) {  // permissions do not stop the superuser
        SCOPED_TRACE("no read permission");
        writeFile(idFile(), "kept-id");
        fs::permissions(idFile(), fs::perms::none);
        EXPECT_EXIT(Config::deviceId(), ::testing::ExitedWithCode(1), "device-id " + unreadable + ".*Permission denied");
        fs::permissions(idFile(), fs::perms::owner_read);
        EXPECT_EQ(readFile(idFile()), "kept-id");
    }
}

// The support folder cannot take new files: read-only in a mount namespace of
// the child's own for the superuser (whom permissions do not stop), else by its mode.
[[noreturn]] void deviceIdWithReadOnlySupportFolder(const fs::path& folder) {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            std::perror("read-only mount");
            std::_Exit(12);
        }
    } else {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    Config::deviceId();
    std::_Exit(0);
}

TEST_F(ConfigTest, ANewIdThatCannotBeWrittenEndsTheProgram) {
    fs::create_directories(supportFolder());
    EXPECT_EXIT(deviceIdWithReadOnlySupportFolder(supportFolder()), ::testing::ExitedWithCode(1),
                "^log:error \\[device\\] device-id write failed; cannot persist deviceId \\{\"error\":\"[^\"]+\"\\}\n"
                "deviceId unavailable: write failed \xE2\x80\x94 .*(Read-only file system|Permission denied)\n$");
    EXPECT_FALSE(fs::exists(idFile()));
}

[[noreturn]] void checkPaths(const fs::path& home) {
    const std::pair<fs::path, fs::path> expected[] = {
        {Config::credentialsFile(), home / ".tamzil/credentials.json"},
        {Config::filesDatabase(), home / ".tamzil/files.db"},
        {Config::deviceIdFile(), home / ".tamzil/mac-host-device-id"},
        {Config::supportDirectory(), home / ".tamzil"},
        {Config::reposDirectory(), home / "tamzil/repos"},
        {Config::bareDirectory(), home / "tamzil/bare"},
        {Config::worktreesDirectory(), home / "tamzil/worktrees"},
    };
    int wrong = 0;
    for (const auto& [actual, wanted] : expected) {
        if (actual == wanted) continue;
        std::fprintf(stderr, "%s != %s\n", actual.c_str(), wanted.c_str());
        ++wrong;
    }
    std::_Exit(wrong);
}

TEST_F(ConfigTest, PathsLieUnderTheHomeFolderAndTheirFirstUseCreatesTheFolders) {
    EXPECT_EXIT(checkPaths(home_.path()), ::testing::ExitedWithCode(0), "^$");
    for (const char* folder : {".tamzil", "tamzil/repos", "tamzil/bare", "tamzil/worktrees"})
        EXPECT_TRUE(fs::is_directory(home_.path() / folder)) << folder;
    EXPECT_FALSE(fs::exists(home_.path() / ".tamzil/credentials.json"));
}

TEST_F(ConfigTest, ASubdirectoryThatCannotBeCreatedIsReturnedAllTheSame) {
    EXPECT_EQ(Config::homeSubdirectory("a/b/c"), home_.path() / "a/b/c");
    EXPECT_TRUE(fs::is_directory(home_.path() / "a/b/c"));

    writeFile(home_.path() / "blocked", "a file, not a folder");
    EXPECT_EQ(Config::homeSubdirectory("blocked/inner"), home_.path() / "blocked/inner");
    EXPECT_FALSE(fs::exists(home_.path() / "blocked/inner"));
}

TEST(HostName, StripsOnlyAnExactTrailingDotLocalFromTheFirstNameThereIs) {
    const struct {
        std::optional<std::string> userVisible;
        std::optional<std::string> network;
        std::string shown;
    } cases[] = {
        {"Build Mac.local", "ignored", "Build Mac"},
        {"Build Mac.LOCAL", std::nullopt, "Build Mac.LOCAL"},
        {"build.example.lan", std::nullopt, "build.example.lan"},
        {".local", std::nullopt, ""},
        {"a.local.local", std::nullopt, "a.local"},
        {std::nullopt, "workstation.local", "workstation"},
        {"", "workstation", "workstation"},
        {std::nullopt, std::nullopt, "Mac"},
        {"", "", "Mac"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostNameFrom(c.userVisible, c.network), c.shown)
            << c.userVisible.value_or("<none>") << " / " << c.network.value_or("<none>");
    }
}

TEST(HostName, TheUserVisibleNameIsPrettyHostNameOfMachineInfo) {
    const struct {
        const char* machineInfo;
        std::optional<std::string> name;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Build Mac.local\"\n", "Build Mac.local"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=Plain\nDEPLOYMENT=dev\n", "Plain"},
        {"PRETTY_HOSTNAME='It is \\n'\n", "It is \\n"},
        {"PRETTY_HOSTNAME=\"Anna\\\"s Mac \\d\"", "Anna\"s Mac \\d"},
        {"PRETTY_HOSTNAME=Anna\\'s\n", "Anna's"},
        {"PRETTY_HOSTNAME=\"B\xc3\xbcro\"", "B\xc3\xbcro"},
        {"  PRETTY_HOSTNAME = spaced  \n", "spaced"},
        {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"HOSTNAME=other\n", std::nullopt},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ComputerName::prettyHostNameIn(c.machineInfo), c.name) << c.machineInfo;
}

TEST(HostName, ConfigReadsTheMachineInfoFileAtEveryCall) {
    testing::TemporaryDirectory folder;
    const fs::path machineInfo = folder.path() / "machine-info";
    ::setenv(platform::ComputerName::machineInfoPathVariable, machineInfo.c_str(), 1);

    EXPECT_EQ(Config::hostName(), hostNameFrom(std::nullopt, platform::ComputerName::networkName()));
    writeFile(machineInfo, "PRETTY_HOSTNAME=\"Build Mac.local\"\n");
    EXPECT_EQ(Config::hostName(), "Build Mac");
    writeFile(machineInfo, "PRETTY_HOSTNAME=\"Studio\"\n");
    EXPECT_EQ(Config::hostName(), "Studio");

    ::unsetenv(platform::ComputerName::machineInfoPathVariable);
}

}  // namespace
}  // namespace tamzil::app
