// Host instance marks as files of the user's folder: the folder's rules, and a holder that dies.
#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Instances/HostInstanceMark.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tamzil;
namespace fs = std::filesystem;

constexpr uid_t markTestsNobody = 65534;

mode_t modeOf(const fs::path& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) return 0;
    return facts.st_mode;
}

struct MarkFolderCase {
    const char* what;
    bool needsRoot;
    // Sets the support folder up before the first mark.
    std::function<void(const fs::path& support, const fs::path& elsewhere)> arrange;
    bool usable;
};

// What stands at ~/.tamzil/instances decides whether a mark means anything: the user's own
// folder of mode 0700, repaired where the user's own mistake made it otherwise, refused where
// another user could hold or swap the marks (and then every host is taken for live).
TEST(HostInstanceMarkFolder, IsTheUsersOwnFolderOfMode0700RepairedOrRefused) {
    const std::vector<MarkFolderCase> cases{
        {"missing", false, [](const fs::path&, const fs::path&) {}, true},
        {"a folder of mode 0755", false, [](const fs::path& support, const fs::path&) {
             fs::create_directories(support / "instances");
             ::chmod((support / "instances").c_str(), 0755);
         }, true},
        {"a link to another folder", false, [](const fs::path& support, const fs::path& elsewhere) {
             fs::create_directories(support);
             fs::create_symlink(elsewhere, support / "instances");
         }, true},
        {"a support folder others may write in", false, [](const fs::path& support, const fs::path&) {
             fs::create_directories(support);
             ::chmod(support.c_str(), 0777);
         }, true},
        {"a file", false, [](const fs::path& support, const fs::path&) {
             fs::create_directories(support);
             std::ofstream(support / "instances") << "x";
         }, false},
        {"another user's folder", true, [](const fs::path& support, const fs::path&) {
             fs::create_directories(support / "instances");
             ::chmod((support / "instances").c_str(), 0700);
             ASSERT_EQ(::chown((support / "instances").c_str(), markTestsNobody, markTestsNobody), 0);
         }, false},
        {"a support folder of another user", true, [](const fs::path& support, const fs::path&) {
             fs::create_directories(support);
             ASSERT_EQ(::chown(support.c_str(), markTestsNobody, markTestsNobody), 0);
         }, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && ::geteuid() != 0) continue;
        const tamzil::testing::TemporaryDirectory folder;
        const auto support = folder.path() / "support";
        const auto elsewhere = folder.path() / "elsewhere";
        fs::create_directories(elsewhere);
        std::ofstream(elsewhere / "kept") << "kept";
        row.arrange(support, elsewhere);
        const std::string id = platform::SecureRandom::uuidUppercase();

        auto mark = std::make_optional<platform::HostInstanceMark>(id, support);
        EXPECT_EQ(mark->held(), row.usable);
        EXPECT_TRUE(platform::HostInstanceMark::isHeld(id, support)) << "held, or not to be known";
        if (row.usable) {
            EXPECT_EQ(modeOf(support / "instances"), S_IFDIR | 0700);
            EXPECT_EQ(modeOf(support) & 022, 0u);
            EXPECT_EQ(modeOf(support / "instances" / id) & S_IFMT, S_IFREG);
            EXPECT_FALSE(platform::HostInstanceMark(id, support).held()) << "one holder per id";
            mark.reset();
            EXPECT_FALSE(platform::HostInstanceMark::isHeld(id, support));
            EXPECT_FALSE(fs::exists(support / "instances" / id)) << "the holder removes its file";
        }
        EXPECT_TRUE(fs::exists(elsewhere / "kept")) << "what a link pointed to is left alone";
        EXPECT_FALSE(fs::exists(elsewhere / id));
    }
}

// A host that is killed leaves its file behind: the file marks nothing once no process holds its
// lock, and a child the host started (its exec done) never holds it.
TEST(HostInstanceMarkFolder, AKilledHoldersFileMarksNothingAndItsChildrenHoldNothing) {
    const tamzil::testing::TemporaryDirectory folder;
    const auto support = folder.path() / "support";
    const std::string id = platform::SecureRandom::uuidUppercase();
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const platform::HostInstanceMark mark(id, support);
        const pid_t service = mark.held() ? ::fork() : -1;
        if (service == 0) {
            ::execl(tamzil::testing::untilKilledProgram, "tail", tamzil::testing::untilKilledArguments[0], tamzil::testing::untilKilledArguments[1],
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        [[maybe_unused]] const auto written = ::write(report[1], &service, sizeof service);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t service = -1;
    ASSERT_EQ(::read(report[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
    ::close(report[0]);
    ASSERT_GT(service, 0) << "the holder took no mark";
    EXPECT_TRUE(platform::HostInstanceMark::isHeld(id, support));

    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    EXPECT_TRUE(fs::exists(support / "instances" / id)) << "a killed holder removes nothing";
    // The service holds it from its fork up to its exec, and never after.
    EXPECT_TRUE(tamzil::testing::eventually([&] { return !platform::HostInstanceMark::isHeld(id, support); }))
        << "the service kept its host's mark";
    EXPECT_TRUE(platform::HostInstanceMark(id, support).held()) << "a gone host's mark is free to take";
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
}

// Killed hosts leave their files: a reconcile removes those that no process holds and no service
// names, and nothing else.
TEST(HostInstanceMarkFolder, LeftoversGoButHeldAndNamedMarksStay) {
    const tamzil::testing::TemporaryDirectory folder;
    const auto support = folder.path() / "support";
    const auto marks = support / platform::HostInstanceMark::folderName;
    const std::string held = platform::SecureRandom::uuidUppercase();
    const std::string named = platform::SecureRandom::uuidUppercase();
    const std::string left = platform::SecureRandom::uuidUppercase();
    const platform::HostInstanceMark mark(held, support);
    ASSERT_TRUE(mark.held());
    for (const auto& name : {named, left, std::string("notes.txt")}) std::ofstream(marks / name) << "";
    fs::create_symlink(folder.path(), marks / platform::SecureRandom::uuidUppercase());

    platform::HostInstanceMark::removeLeftovers({named}, support);
    EXPECT_TRUE(fs::exists(marks / held));
    EXPECT_TRUE(platform::HostInstanceMark::isHeld(held, support));
    EXPECT_TRUE(fs::exists(marks / named)) << "a service still names it";
    EXPECT_FALSE(fs::exists(marks / left));
    EXPECT_TRUE(fs::exists(marks / "notes.txt")) << "not a mark's name";
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(marks)) ++entries;
    EXPECT_EQ(entries, 4u) << "a link is no mark and is left alone";
}

}  // namespace
