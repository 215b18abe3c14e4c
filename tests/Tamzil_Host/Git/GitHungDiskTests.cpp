// The git family's own disk work on a disk that does not answer: bounded steps of the runner, answered with their paths.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Git/ChangeSummaries.hpp"
#include "Tamzil_Host/Git/GitCommands.hpp"
#include "Tamzil_Host/Git/GitCredentialCache.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/Tamzil_Host/Git/GitTestSupport.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/HungFolderAnswer.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace tt = tamzil::testing;
namespace host = tamzil::host;
namespace platform = tamzil::platform;
namespace wire = tamzil::v1::git;
using namespace tamzil::git;

// A service whose managed folders lie on a mirror the case can hang, beside a repository on the
// case's own disk that other calls use meanwhile.
class GitHungDisk : public tt::GitHomeTest {
protected:
    void SetUp() override {
        if (!tt::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
        disk.emplace();
        mount = fs::canonical(disk->root());
        fs::create_directories(disk->backing() / "tamzil/repos/team/app/main/.git");
        fs::create_directories(disk->backing() / "tamzil/worktrees");
        GitService::Dependencies deps;
        deps.folders = {mount / "tamzil/repos", mount / "tamzil/bare", mount / "tamzil/worktrees"};
        deps.diskWork = runner;
        service = GitService::create(std::move(deps));
        elsewhere = tt::makeRepository(folder.path() / "elsewhere");
    }
    void TearDown() override {
        if (disk) disk->release();
        io.settle();
    }

    // While the hung call waits, a call on another disk is answered by the same service.
    void expectAnotherCallAnswered() {
        wire::InfoRequest info;
        info.mutable_workspace()->set_cwd(elsewhere.string());
        EXPECT_EQ(io.run(service->gitInfo(info)).branch(), "main");
    }

    tt::TemporaryDirectory folder;
    std::optional<tt::FuseMirror> disk;
    fs::path mount;
    fs::path elsewhere;
    std::shared_ptr<host::DiskWorkRunner> runner = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    tt::IoThread io;
    std::shared_ptr<GitService> service;
    // Kept until the loop has settled: a store still waiting on the disk resumes in it.
    std::shared_ptr<GitCredentialCache> credentials;
};

// A removal whose look at the checkout hangs is answered at the step's bound with the path asked,
// and the checkout is not removed once the disk answers again: its caller was told it failed.
TEST_F(GitHungDisk, ARemovalOfACheckoutOnAHungDiskIsAnsweredWithItsPathAndRemovesNothingAfterwards) {
    const std::string checkout = (mount / "tamzil/repos/team/app/main").string();
    platform::TimerClock::Hold clock;
    disk->hang("getattr", "/tamzil/repos/team/app/main");
    wire::WorkspaceRemoveRequest remove;
    remove.set_cwd(checkout);
    auto answer = boost::asio::co_spawn(io.executor(), service->workspaceRemove(remove), boost::asio::use_future);
    ASSERT_TRUE(disk->waitUntilBlocked(1));
    expectAnotherCallAnswered();
    tt::expectAnsweredWithThePathAtTheBound(io, clock, answer, checkout, "removed", diskStepBound);
    disk->release();
    EXPECT_TRUE(tt::eventually([&] { return runner->writtenOffOn(checkout) == 0; }));
    EXPECT_TRUE(fs::exists(disk->backing() / "tamzil/repos/team/app/main/.git"));
}

// The listing's walk of a root whose folder listing hangs is answered with that root's path.
TEST_F(GitHungDisk, AListingOverAHungRootIsAnsweredWithTheRootsPath) {
    platform::TimerClock::Hold clock;
    disk->hang("readdir", "/tamzil/repos");
    auto answer = boost::asio::co_spawn(io.executor(), service->workspaceList(), boost::asio::use_future);
    ASSERT_TRUE(disk->waitUntilBlocked(1));
    expectAnotherCallAnswered();
    tt::expectAnsweredWithThePathAtTheBound(io, clock, answer, (mount / "tamzil/repos").string(), "listed", diskStepBound);
}

// The working-tree reads of a workspace diff are one step on the workspace: a file whose read
// hangs answers the diff at the bound with the workspace's path.
TEST_F(GitHungDisk, WorkingTreeReadsOfADiffOnAHungDiskAreAnsweredWithTheWorkspacesPath) {
    const fs::path workspace = mount / "tamzil/repos/team/app/main";
    tt::writeFile(disk->backing() / "tamzil/repos/team/app/main/notes.txt", "new text");
    platform::TimerClock::Hold clock;
    disk->hang("open", "/tamzil/repos/team/app/main/notes.txt");
    Summary changed;
    changed.path = "notes.txt";
    changed.status = "modified";
    DiskStepBound bound;
    bound.runner = runner;
    auto answer = boost::asio::co_spawn(
        io.executor(), ChangeSummaries::buildWorkspaceDiffFiles({changed}, workspace, "HEAD", {}, false, bound),
        boost::asio::use_future);
    ASSERT_TRUE(disk->waitUntilBlocked(1));
    tt::expectAnsweredWithThePathAtTheBound(io, clock, answer, workspace.string(), "read", diskStepBound);
}

// The credentials' socket folder is made in a step: a hung folder fails the store with its path.
TEST_F(GitHungDisk, AStoreWhoseSocketFolderHangsIsAnsweredWithTheFoldersPath) {
    const fs::path sockets = mount / "tamzil/.credentials";
    GitCredentialCache::Dependencies deps;
    deps.executor = io.executor();
    deps.socketDirectory = sockets;
    deps.diskWork = runner;
    credentials = GitCredentialCache::create(std::move(deps));
    platform::TimerClock::Hold clock;
    disk->hang("getattr", "/tamzil/.credentials");
    auto answer = boost::asio::co_spawn(io.executor(), credentials->storeAt(sockets / "one.sock", "token", "user"),
                                        boost::asio::use_future);
    ASSERT_TRUE(disk->waitUntilBlocked(1));
    expectAnotherCallAnswered();
    tt::expectAnsweredWithThePathAtTheBound(io, clock, answer, sockets.string(), "stored", diskStepBound);
}

// The look-up of git stats each candidate in a step: one whose disk hangs fails the look-up at
// the bound with its path (the run that needed it then fails to start, and looks again next time).
TEST_F(GitHungDisk, TheLookUpOfGitIsAStepAnsweredWithTheCandidatesPath) {
    fs::create_directories(disk->backing() / "tools");
    const fs::path candidate = mount / "tools/git";
    platform::TimerClock::Hold clock;
    disk->hang("getattr", "/tools");
    auto answer = boost::asio::co_spawn(io.executor(), gitExecutablePath(*runner, {candidate, "/usr/bin/git"}),
                                        boost::asio::use_future);
    ASSERT_TRUE(disk->waitUntilBlocked(1));
    tt::expectAnsweredWithThePathAtTheBound(io, clock, answer, candidate.string(), "found", gitLookUpBound);
}

}  // namespace
