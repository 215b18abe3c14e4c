// Repository info, status, branches and the diff methods over real repositories.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Git/TemporaryIndex.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "TamzilBus/BusRequestContext.hpp"
#include "TamzilBus/BusRpcBudget.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"
#include "tests/Tamzil_Host/Git/GitTestSupport.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace tt = tamzil::testing;
namespace host = tamzil::host;
namespace bus = tamzil::bus;
namespace platform = tamzil::platform;
namespace v1 = tamzil::v1;
using namespace tamzil::git;
using tt::addBareOrigin;
using tt::git;
using tt::gitLine;
using tt::makeRepository;
using tt::writeFile;
namespace wire = tamzil::v1::git;

class GitReads : public tt::GitHomeTest {
protected:
    GitReads() {
        GitService::Dependencies deps;
        deps.folders = {folder.path() / "tamzil/repos", folder.path() / "tamzil/bare", folder.path() / "tamzil/worktrees"};
        deps.logger = &logger;
        service = GitService::create(std::move(deps));
    }

    template <class Request>
    static Request at(const std::filesystem::path& cwd) {
        Request request;
        request.mutable_workspace()->set_cwd(cwd.string());
        return request;
    }

    // Runs a table entry with an encoded request; the decoded reply or the error's message and code.
    template <class Reply, class Request>
    Reply call(const std::string& method, const Request& request) {
        const auto reply = io.run(service->methodTable().at(method)(request.SerializeAsString(), {}, "user"));
        EXPECT_TRUE(reply.headers.empty());
        Reply decoded;
        EXPECT_TRUE(decoded.ParseFromString(reply.payload));
        return decoded;
    }

    tt::TemporaryDirectory folder;
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{capture};
    tt::IoThread io;
    std::shared_ptr<GitService> service;
};

TEST_F(GitReads, TheTableHoldsTheSixteenMethodsAndEveryRowChecksItsInput) {
    const std::vector<std::string> names{"workspace_create", "create_branch", "attach_remote", "commit_push", "pull",
                                         "reset_hard", "switch_branch", "info", "status", "branches", "diff_stats",
                                         "diff_files", "diff_view", "workspace_diff", "workspace_list", "workspace_remove"};
    EXPECT_EQ(service->methodTable().size(), names.size());
    for (const auto& name : names) {
        ASSERT_TRUE(service->methodTable().contains(name)) << name;
        // A payload that is no encoding of the request fails before any git command.
        EXPECT_ANY_THROW(io.run(service->methodTable().at(name)(std::string("\xff\xff\xff", 3), {}, "user"))) << name;
    }
    EXPECT_FALSE(service->methodTable().contains("Info"));

    const auto file = folder.path() / "file.txt";
    writeFile(file, "x");
    const std::vector<std::tuple<std::string, std::string, bus::BusErrorCode>> workspaces{
        {"", "workspace cwd is required", bus::BusErrorCode::invalidArgument},
        {"local://repo/x", "local://repo workspaces are served only by the iOS device", bus::BusErrorCode::invalidArgument},
        {"relative/dir", "workspace cwd must be an absolute path", bus::BusErrorCode::invalidArgument},
        {(folder.path() / "missing").string(), "workspace cwd does not exist: " + (folder.path() / "missing").string(),
         bus::BusErrorCode::notFound},
        {file.string(), "workspace cwd is not a directory: " + file.string(), bus::BusErrorCode::invalidArgument}};
    for (const auto& [cwd, text, code] : workspaces) {
        wire::DiffStatsRequest request;
        request.mutable_workspace()->set_cwd(cwd);
        try {
            io.run(service->methodTable().at("diff_stats")(request.SerializeAsString(), {}, "user"));
            ADD_FAILURE() << cwd;
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), text);
            EXPECT_EQ(error.code(), code);
        }
    }
}

TEST_F(GitReads, InfoOfRepositoriesAndOfPlainFolders) {
    const auto plain = folder.path() / "plain";
    std::filesystem::create_directories(plain);
    const auto none = io.run(service->gitInfo(at<wire::InfoRequest>("  " + plain.string() + "/ ")));
    EXPECT_EQ(none.workspace().cwd(), plain.string());
    EXPECT_FALSE(none.clean());
    EXPECT_EQ(none.branch(), "");
    EXPECT_FALSE(none.has_last_commit());

    const auto repo = makeRepository(folder.path() / "repo");
    addBareOrigin(repo, folder.path() / "origin.git");
    git(repo, {"remote", "set-url", "origin", "git@github.com:team/app.git"});
    git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    writeFile(repo / ".gitignore", "ignored.txt\n");
    git(repo, {"add", ".gitignore"});
    git(repo, {"commit", "-q", "-m", "ignore things   "});
    writeFile(repo / "ignored.txt", "x");
    auto info = call<wire::InfoResponse>("info", at<wire::InfoRequest>(repo));
    EXPECT_EQ(info.branch(), "main");
    EXPECT_EQ(info.commit(), gitLine(repo, {"rev-parse", "HEAD"}));
    EXPECT_TRUE(info.clean());
    EXPECT_EQ(info.remote_url(), "git@github.com:team/app.git");
    EXPECT_EQ(info.owner(), "team");
    EXPECT_EQ(info.repo(), "app");
    EXPECT_EQ(info.default_branch(), "main");
    EXPECT_EQ(info.last_commit().sha(), info.commit());
    EXPECT_EQ(info.last_commit().subject(), "ignore things");
    EXPECT_EQ(info.last_commit().timestamp(), gitLine(repo, {"log", "-1", "--format=%cI"}));

    git(repo, {"mv", "a.txt", "b.txt"});
    EXPECT_FALSE(io.run(service->gitInfo(at<wire::InfoRequest>(repo))).clean());
    git(repo, {"checkout", "-q", "--detach"});
    info = io.run(service->gitInfo(at<wire::InfoRequest>(repo)));
    EXPECT_EQ(info.branch(), "");
    EXPECT_TRUE(info.has_last_commit());

    const auto empty = folder.path() / "empty";
    std::filesystem::create_directories(empty);
    git(empty, {"init", "-q", "-b", "main"});
    writeFile(empty / "new.txt", "n");
    info = io.run(service->gitInfo(at<wire::InfoRequest>(empty)));
    EXPECT_EQ(info.branch(), "main");
    EXPECT_EQ(info.commit(), "");
    EXPECT_FALSE(info.has_last_commit());
    EXPECT_FALSE(info.clean());
}

// Many calls at once, on a loop of several threads, over a status larger than a pipe: every call
// is answered, and with the repository's state.
TEST_F(GitReads, ManyInfoCallsAtOnceOverAStatusLargerThanAPipeAreAllAnswered) {
    const auto repo = makeRepository(folder.path() / "busy");
    const std::string longName(120, 'n');
    for (int i = 0; i < 600; ++i) writeFile(repo / (longName + std::to_string(i) + ".txt"), "x");
    ASSERT_GT(git(repo, {"status", "--porcelain=v2", "--branch", "-z"}).size(), 65536u);
    const std::string head = gitLine(repo, {"rev-parse", "HEAD"});

    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&loop] { loop.run(); });
    constexpr int calls = 48;
    std::vector<std::future<wire::InfoResponse>> answers;
    for (int i = 0; i < calls; ++i)
        answers.push_back(boost::asio::co_spawn(loop, service->gitInfo(at<wire::InfoRequest>(repo)), boost::asio::use_future));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int answered = 0;
    for (auto& answer : answers) {
        if (answer.wait_until(deadline) != std::future_status::ready) continue;
        const auto info = answer.get();
        EXPECT_EQ(info.branch(), "main");
        EXPECT_EQ(info.commit(), head);
        EXPECT_FALSE(info.clean());
        ++answered;
    }
    EXPECT_EQ(answered, calls);
    // An unanswered call may hold a loop thread until its child ends.
    if (answered != calls)
        for (const pid_t child : host::ProcessTree::descendants(::getpid())) ::kill(child, SIGKILL);
    work.reset();
    loop.stop();
    for (auto& thread : threads) thread.join();
}

TEST_F(GitReads, StatusAndBranches) {
    const auto plain = folder.path() / "plain";
    std::filesystem::create_directories(plain);
    const auto none = io.run(service->status(at<wire::StatusRequest>(plain)));
    EXPECT_TRUE(none.clean());
    EXPECT_EQ(none.entries_size(), 0);

    const auto repo = makeRepository(folder.path() / "repo");
    auto status = io.run(service->status(at<wire::StatusRequest>(repo)));
    EXPECT_TRUE(status.clean());
    EXPECT_EQ(status.branch(), "main");
    EXPECT_EQ(status.ahead(), 0);

    writeFile(repo / "a.txt", "changed\n");
    writeFile(repo / "new.txt", "n\n");
    status = call<wire::StatusResponse>("status", at<wire::StatusRequest>(repo));
    ASSERT_EQ(status.entries_size(), 2);
    EXPECT_EQ(status.entries(0).path(), "a.txt");
    EXPECT_EQ(status.entries(0).status(), "modified");
    EXPECT_EQ(status.entries(1).path(), "new.txt");
    EXPECT_EQ(status.entries(1).status(), "untracked");
    EXPECT_FALSE(status.clean());
    git(repo, {"checkout", "-q", "--", "a.txt"});
    std::filesystem::remove(repo / "new.txt");
    git(repo, {"mv", "a.txt", "b.txt"});
    status = io.run(service->status(at<wire::StatusRequest>(repo)));
    ASSERT_EQ(status.entries_size(), 1);
    EXPECT_EQ(status.entries(0).path(), "a.txt -> b.txt");
    EXPECT_EQ(status.entries(0).status(), "renamed");
    git(repo, {"commit", "-q", "-m", "rename"});

    // Two ahead of and one behind the upstream.
    const auto bare = addBareOrigin(repo, folder.path() / "origin.git");
    const auto other = folder.path() / "other";
    git(folder.path(), {"clone", "-q", bare.string(), other.string()});
    writeFile(other / "o.txt", "o");
    git(other, {"add", "o.txt"});
    git(other, {"-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "-m", "theirs"});
    git(other, {"push", "-q", "origin", "main"});
    git(repo, {"fetch", "-q", "origin"});
    for (const auto* name : {"x.txt", "y.txt"}) {
        writeFile(repo / name, name);
        git(repo, {"add", name});
        git(repo, {"commit", "-q", "-m", name});
    }
    status = io.run(service->status(at<wire::StatusRequest>(repo)));
    EXPECT_EQ(status.ahead(), 2);
    EXPECT_EQ(status.behind(), 1);
    EXPECT_EQ(status.commit_sha(), gitLine(repo, {"rev-parse", "HEAD"}));

    git(repo, {"branch", "dev"});
    git(repo, {"remote", "set-head", "origin", "main"});
    auto branches = io.run(service->branches(at<wire::BranchesRequest>(repo)));
    ASSERT_EQ(branches.branches_size(), 3);
    EXPECT_EQ(branches.branches(0).name(), "dev");
    EXPECT_FALSE(branches.branches(0).current());
    EXPECT_EQ(branches.branches(1).name(), "main");
    EXPECT_TRUE(branches.branches(1).current());
    EXPECT_EQ(branches.branches(2).name(), "origin/main");
    EXPECT_TRUE(branches.branches(2).remote());
    EXPECT_EQ(branches.branches(2).commit_sha(), gitLine(repo, {"rev-parse", "--short", "origin/main"}));

    auto refresh = at<wire::BranchesRequest>(repo);
    refresh.set_refresh(true);
    EXPECT_EQ(io.run(service->branches(refresh)).branches_size(), 3);
    git(repo, {"remote", "set-url", "origin", (folder.path() / "gone.git").string()});
    EXPECT_THROW(io.run(service->branches(refresh)), host::BrokerError);
    EXPECT_EQ(io.run(service->branches(at<wire::BranchesRequest>(repo))).branches_size(), 3);
    EXPECT_THROW(io.run(service->branches(at<wire::BranchesRequest>(plain))), host::BrokerError);

    git(repo, {"checkout", "-q", "--detach"});
    status = io.run(service->status(at<wire::StatusRequest>(repo)));
    EXPECT_EQ(status.branch(), "");
    EXPECT_FALSE(status.commit_sha().empty());
    EXPECT_EQ(status.ahead(), 0);
}

// A branch listing no reply could carry (refs written straight into packed-refs, git's own
// format) is refused as too large as git passes the reply limit, and one past the waiting
// calls' bytes is refused by their budget: the listing is charged as it comes (the charge report
// shows it held), and all of it is given back as the call is answered.
TEST_F(GitReads, ABranchListingPastTheReplyOrTheWaitingBytesIsRefusedAsItComes) {
    const auto repo = makeRepository(folder.path() / "repo");
    const std::string commit = gitLine(repo, {"rev-parse", "HEAD"});
    const std::string longName(200, 'n');
    std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
    constexpr int refs = 16000;  // about 420 bytes of listing each: past the 6 MiB reply limit
    for (int index = 0; index < refs; ++index) {
        char number[16];
        std::snprintf(number, sizeof number, "%05d", index);
        packed += commit + " refs/heads/b" + number + longName + "\n";
    }
    writeFile(repo / ".git/packed-refs", packed);
    struct Case {
        const char* name;
        std::size_t budgetBytes;
        bus::BusErrorCode code;
    };
    const Case cases[] = {
        {"past the reply limit", bus::WaitingBytesBudget::defaultLimitBytes, bus::BusErrorCode::payloadTooLarge},
        {"past the waiting bytes", 1024 * 1024, bus::BusErrorCode::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = std::make_shared<bus::WaitingBytesBudget>(c.budgetBytes);
        try {
            io.run(service->branches(at<wire::BranchesRequest>(repo), budget));
            ADD_FAILURE() << "a listing past its bounds was answered";
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error.code(), c.code) << error.what();
        }
        EXPECT_GT(budget->highWaterBytes(), 512u * 1024);
        EXPECT_LE(budget->highWaterBytes(), budget->limitBytes());
        EXPECT_EQ(budget->heldBytes(), 0u);
    }
}

TEST_F(GitReads, DiffsWithAndWithoutABase) {
    const auto repo = makeRepository(folder.path() / "repo");
    writeFile(repo / "old.txt", "alpha\nbeta\ngamma\ndelta\n");
    writeFile(repo / "gone.txt", "bye\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "base"});
    git(repo, {"branch", "base"});

    writeFile(repo / "a.txt", "one\nTWO\nthree\n");
    git(repo, {"mv", "old.txt", "new.txt"});
    std::filesystem::remove(repo / "gone.txt");
    writeFile(repo / "u1.txt", "u\nu\n");
    writeFile(repo / "u2.png", std::string("\x89PNG\0\0\x01", 7));
    const auto indexBefore = tt::readFile(repo / ".git/index");

    auto stats = at<wire::DiffStatsRequest>(repo);
    auto result = call<wire::DiffStatsResponse>("diff_stats", stats);
    // a.txt +2 -1; new.txt renamed 0/0; gone.txt -1; u1.txt +2; u2.png binary.
    EXPECT_EQ(result.files_changed(), 5);
    EXPECT_EQ(result.additions(), 4);
    EXPECT_EQ(result.deletions(), 2);
    EXPECT_EQ(result.workspace().cwd(), repo.string());
    EXPECT_EQ(tt::readFile(repo / ".git/index"), indexBefore);
    EXPECT_EQ(gitLine(repo, {"ls-files", "--others", "--exclude-standard"}), "u1.txt\nu2.png");

    stats.set_base("base");
    stats.set_head("main");
    result = io.run(service->computeDiffStats(stats));
    EXPECT_EQ(result.files_changed(), 0);
    stats.set_base("--output=/tmp/x");
    EXPECT_THROW(io.run(service->computeDiffStats(stats)), host::BrokerError);

    const auto plain = folder.path() / "plain";
    std::filesystem::create_directories(plain);
    const auto empty = io.run(service->computeDiffStats(at<wire::DiffStatsRequest>(plain)));
    EXPECT_EQ(empty.files_changed(), 0);

    const auto files = call<wire::DiffFilesResponse>("diff_files", at<wire::DiffFilesRequest>(repo));
    std::vector<std::tuple<std::string, std::string, int, int, bool>> seen;
    for (const auto& file : files.files()) seen.emplace_back(file.path(), file.status(), file.additions(), file.deletions(), file.binary());
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, int, int, bool>>{
                        {"a.txt", "modified", 2, 1, false}, {"gone.txt", "removed", 0, 1, false},
                        {"new.txt", "renamed", 0, 0, false}, {"u1.txt", "added", 2, 0, false}, {"u2.png", "added", 0, 0, true}}));

    auto withBase = at<wire::DiffFilesRequest>(repo);
    withBase.set_base(" base ");
    const auto based = io.run(service->diffFiles(withBase));
    EXPECT_EQ(based.files_size(), 5);  // untracked files follow the listed ones, each once

    auto view = at<wire::DiffViewRequest>(repo);
    view.set_path("u1.txt");
    const auto untracked = call<wire::DiffViewResponse>("diff_view", view);
    EXPECT_NE(untracked.diff().find("new file mode"), std::string::npos);
    EXPECT_NE(untracked.diff().find("+u"), std::string::npos);
    EXPECT_EQ(gitLine(repo, {"status", "--porcelain", "--", "u1.txt"}), "?? u1.txt");
    view.set_path("a.txt");
    EXPECT_NE(io.run(service->diffView(view)).diff().find("+TWO"), std::string::npos);
    view.set_path("nowhere.txt");
    EXPECT_EQ(io.run(service->diffView(view)).diff(), "");
    view.set_path("*.txt");  // pathspec magic is off: a name, not a pattern
    EXPECT_EQ(io.run(service->diffView(view)).diff(), "");
    for (const auto* outside : {"../other.txt", "/etc/passwd", ""}) {
        view.set_path(outside);
        EXPECT_THROW(io.run(service->diffView(view)), host::BrokerError) << outside;
    }

    auto workspace = at<wire::WorkspaceDiffRequest>(repo);
    workspace.add_paths("new.txt");
    auto diff = call<wire::WorkspaceDiffResponse>("workspace_diff", workspace);
    ASSERT_EQ(diff.files_size(), 1);
    EXPECT_EQ(diff.files(0).path(), "new.txt");
    EXPECT_EQ(diff.files(0).status(), "renamed");
    EXPECT_EQ(diff.files(0).before(), "alpha\nbeta\ngamma\ndelta\n");
    EXPECT_EQ(diff.files(0).after(), "alpha\nbeta\ngamma\ndelta\n");
    EXPECT_EQ(diff.strategy(), "git_working_tree");

    diff = io.run(service->workspaceDiff(at<wire::WorkspaceDiffRequest>(repo)));
    ASSERT_EQ(diff.files_size(), 5);
    EXPECT_EQ(diff.files(0).before(), "one\ntwo\n");
    EXPECT_EQ(diff.files(0).after(), "one\nTWO\nthree\n");
    EXPECT_EQ(diff.files(1).path(), "gone.txt");
    EXPECT_EQ(diff.files(1).before(), "bye\n");
    EXPECT_EQ(diff.files(1).after(), "");
    EXPECT_EQ(diff.files(3).before(), "");
    EXPECT_EQ(diff.files(3).after(), "u\nu\n");
    EXPECT_TRUE(diff.files(4).binary());
    EXPECT_EQ(diff.total_additions(), 4);
    EXPECT_EQ(diff.total_deletions(), 2);
    EXPECT_EQ(diff.total_changes(), 6);

    auto statsOnly = at<wire::WorkspaceDiffRequest>(repo);
    statsOnly.set_stats_only(true);
    diff = io.run(service->workspaceDiff(statsOnly));
    for (const auto& file : diff.files()) EXPECT_TRUE(file.before().empty() && file.after().empty()) << file.path();
    EXPECT_EQ(diff.total_changes(), 6);

    // A tracked link that leads out of the workspace shows no outside text.
    std::filesystem::create_symlink("/etc/hostname", repo / "link.txt");
    git(repo, {"add", "link.txt"});
    auto linked = at<wire::WorkspaceDiffRequest>(repo);
    linked.add_paths("link.txt");
    diff = io.run(service->workspaceDiff(linked));
    ASSERT_EQ(diff.files_size(), 1);
    EXPECT_EQ(diff.files(0).after(), "");

    std::vector<std::string> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TMPDIR")))
        if (entry.path().filename().string().starts_with("tamzil-git-index-")) leftovers.push_back(entry.path());
    EXPECT_TRUE(leftovers.empty());
}

using FileRow = std::tuple<std::string, std::string, int, int>;

std::vector<FileRow> rowsOf(const wire::DiffFilesResponse& reply) {
    std::vector<FileRow> rows;
    for (const auto& file : reply.files()) rows.emplace_back(file.path(), file.status(), file.additions(), file.deletions());
    return rows;
}

// A fresh `git init` (as attach_remote makes) has no HEAD yet: its changes compare with nothing.
TEST_F(GitReads, ARepositoryWithoutCommitsComparesWithNothing) {
    const auto repo = folder.path() / "fresh";
    std::filesystem::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    writeFile(repo / "staged.txt", "s\n");
    git(repo, {"add", "staged.txt"});
    writeFile(repo / "new.txt", "1\n2\n");
    const auto indexBefore = tt::readFile(repo / ".git/index");

    const auto stats = call<wire::DiffStatsResponse>("diff_stats", at<wire::DiffStatsRequest>(repo));
    EXPECT_EQ(stats.files_changed(), 2);
    EXPECT_EQ(stats.additions(), 3);
    EXPECT_EQ(stats.deletions(), 0);
    EXPECT_EQ(rowsOf(io.run(service->diffFiles(at<wire::DiffFilesRequest>(repo)))),
              (std::vector<FileRow>{{"new.txt", "added", 2, 0}, {"staged.txt", "added", 1, 0}}));
    auto view = at<wire::DiffViewRequest>(repo);
    view.set_path("staged.txt");
    EXPECT_NE(io.run(service->diffView(view)).diff().find("+s"), std::string::npos);
    view.set_path("new.txt");
    EXPECT_NE(io.run(service->diffView(view)).diff().find("+2"), std::string::npos);
    EXPECT_EQ(tt::readFile(repo / ".git/index"), indexBefore);
}

TEST_F(GitReads, AWorkspaceBelowTheRepositoryTopSeesOnlyItsOwnFilesByItsOwnNames) {
    const auto repo = makeRepository(folder.path() / "repo");
    const auto sub = repo / "sub";
    writeFile(sub / "a.txt", "one\n");
    writeFile(sub / "gone.txt", "bye\n");
    writeFile(sub / "r1.txt", "r\n");
    writeFile(repo / "other/moved.txt", "m\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "tree"});
    writeFile(repo / "a.txt", "changed outside\n");
    writeFile(repo / "other/untracked.txt", "u\n");
    writeFile(sub / "a.txt", "one\ntwo\n");
    std::filesystem::remove(sub / "gone.txt");
    writeFile(sub / "new.txt", "n\n");
    git(repo, {"mv", "sub/r1.txt", "sub/r2.txt"});
    git(repo, {"mv", "other/moved.txt", "sub/moved.txt"});  // from outside: new to the workspace

    const auto stats = call<wire::DiffStatsResponse>("diff_stats", at<wire::DiffStatsRequest>(sub));
    EXPECT_EQ(stats.files_changed(), 5);
    EXPECT_EQ(stats.additions(), 3);
    EXPECT_EQ(stats.deletions(), 1);
    const std::vector<FileRow> expected{{"a.txt", "modified", 1, 0}, {"gone.txt", "removed", 0, 1},
                                        {"moved.txt", "added", 1, 0}, {"new.txt", "added", 1, 0},
                                        {"r2.txt", "renamed", 0, 0}};
    EXPECT_EQ(rowsOf(call<wire::DiffFilesResponse>("diff_files", at<wire::DiffFilesRequest>(sub))), expected);
    auto withBase = at<wire::DiffFilesRequest>(sub);
    withBase.set_base("HEAD");
    EXPECT_EQ(rowsOf(io.run(service->diffFiles(withBase))), expected);

    auto diff = io.run(service->workspaceDiff(at<wire::WorkspaceDiffRequest>(sub)));
    ASSERT_EQ(diff.files_size(), 5);
    EXPECT_EQ(diff.files(0).before(), "one\n");
    EXPECT_EQ(diff.files(0).after(), "one\ntwo\n");
    EXPECT_EQ(diff.files(1).before(), "bye\n");
    EXPECT_EQ(diff.files(3).after(), "n\n");
    EXPECT_EQ(diff.total_changes(), 4);
    auto some = at<wire::WorkspaceDiffRequest>(sub);
    some.add_paths("r2.txt");
    some.add_paths("a.txt");
    diff = io.run(service->workspaceDiff(some));
    ASSERT_EQ(diff.files_size(), 2);
    EXPECT_EQ(diff.files(0).before(), "one\n");
    EXPECT_EQ(diff.files(1).path(), "r2.txt");
    EXPECT_EQ(diff.files(1).status(), "renamed");
    EXPECT_EQ(diff.files(1).before(), "r\n");
    EXPECT_EQ(diff.files(1).after(), "r\n");

    auto view = at<wire::DiffViewRequest>(sub);
    view.set_path("a.txt");
    const auto shown = io.run(service->diffView(view)).diff();
    EXPECT_NE(shown.find("+++ b/a.txt"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("changed outside"), std::string::npos);
}

TEST_F(GitReads, ARepositorysOwnSettingsStartNoProgramDuringAnyRead) {
    const auto repo = makeRepository(folder.path() / "repo");
    const auto marker = tt::plantProgramsInRepository(repo, folder.path());
    writeFile(repo / "a.txt", "one\nTWO\nthree\n");
    writeFile(repo / "u.txt", "new\n");

    using Read = std::function<void()>;
    const std::vector<std::pair<std::string, Read>> reads{
        {"info", [&] { call<wire::InfoResponse>("info", at<wire::InfoRequest>(repo)); }},
        {"status", [&] { call<wire::StatusResponse>("status", at<wire::StatusRequest>(repo)); }},
        {"diff_stats", [&] { call<wire::DiffStatsResponse>("diff_stats", at<wire::DiffStatsRequest>(repo)); }},
        {"diff_files", [&] { call<wire::DiffFilesResponse>("diff_files", at<wire::DiffFilesRequest>(repo)); }},
        {"diff_view tracked", [&] {
             auto request = at<wire::DiffViewRequest>(repo);
             request.set_path("a.txt");
             EXPECT_NE(call<wire::DiffViewResponse>("diff_view", request).diff().find("+TWO"), std::string::npos);
         }},
        {"diff_view untracked", [&] {
             auto request = at<wire::DiffViewRequest>(repo);
             request.set_path("u.txt");
             EXPECT_NE(call<wire::DiffViewResponse>("diff_view", request).diff().find("+new"), std::string::npos);
         }},
        {"workspace_diff", [&] {
             const auto diff = call<wire::WorkspaceDiffResponse>("workspace_diff", at<wire::WorkspaceDiffRequest>(repo));
             EXPECT_EQ(diff.total_additions(), 3);
         }}};
    for (const auto& [name, read] : reads) {
        read();
        EXPECT_FALSE(std::filesystem::exists(marker)) << name << " ran: " << tt::readFile(marker);
        std::filesystem::remove(marker);
    }
    // The planted settings are live: git run plainly starts them.
    tt::runGitIn(repo, {"log", "-1", "--format=%s"});
    tt::runGitIn(repo, {"diff", "HEAD"});
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(GitReads, ANameThatIsNotUtf8IsRepairedAloneAndStillReadByItsBytes) {
    const auto repo = makeRepository(folder.path() / "repo");
    writeFile(repo / "a.txt", "one\nTWO\nthree\n");
    const std::string badName = "bad\xff.txt";
    writeFile(repo / badName, "x\ny\n");
    const std::string shown = "bad\xef\xbf\xbd.txt";

    const auto files = call<wire::DiffFilesResponse>("diff_files", at<wire::DiffFilesRequest>(repo));
    ASSERT_EQ(files.files_size(), 2);
    EXPECT_EQ(files.files(0).path(), "a.txt");
    EXPECT_EQ(files.files(0).additions(), 2);
    EXPECT_EQ(files.files(1).path(), shown);
    EXPECT_EQ(files.files(1).additions(), 2);

    const auto diff = call<wire::WorkspaceDiffResponse>("workspace_diff", at<wire::WorkspaceDiffRequest>(repo));
    ASSERT_EQ(diff.files_size(), 2);
    EXPECT_EQ(diff.files(1).path(), shown);
    EXPECT_EQ(diff.files(1).after(), "x\ny\n");
    EXPECT_EQ(diff.total_additions(), 4);

    git(repo, {"config", "core.quotePath", "false"});
    const auto status = call<wire::StatusResponse>("status", at<wire::StatusRequest>(repo));
    ASSERT_EQ(status.entries_size(), 2);
    EXPECT_EQ(status.entries(1).path(), shown);
    EXPECT_EQ(call<wire::DiffStatsResponse>("diff_stats", at<wire::DiffStatsRequest>(repo)).additions(), 4);
}

TEST_F(GitReads, AFailingGitIsAnErrorNotACleanTree) {
    const auto repo = makeRepository(folder.path() / "repo");
    writeFile(repo / ".git/index", "not an index");
    EXPECT_THROW(io.run(service->status(at<wire::StatusRequest>(repo))), host::BrokerError);
    EXPECT_THROW(io.run(service->computeDiffStats(at<wire::DiffStatsRequest>(repo))), host::BrokerError);
}

// A tracked file swapped for a link to a FIFO inside the repository (git counts the link's
// text, so the diff reads the file), one swapped for a link to /dev/zero, and an untracked
// sparse file of 2 GiB among more untracked files than git's counts take (so no count calls it
// binary): four diffs at once are all answered, those entries without a text, and a healthy
// repository's diff is answered after them. A read of a pipe would hold all four threads of the
// pool for good, one of the big file would hold 2 GiB per diff.
TEST_F(GitReads, EntriesThatAreNoPlainFilesNeverHoldOrFloodTheDiffs) {
    const auto repo = makeRepository(folder.path() / "repo");
    writeFile(repo / "piped.txt", "one\n");
    writeFile(repo / "zero.txt", "two\n");
    git(repo, {"add", "piped.txt", "zero.txt"});
    git(repo, {"commit", "-q", "-m", "two files"});
    const auto pipe = repo / ".pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::remove(repo / "piped.txt");
    std::filesystem::create_symlink(".pipe", repo / "piped.txt");
    std::filesystem::remove(repo / "zero.txt");
    std::filesystem::create_symlink("/dev/zero", repo / "zero.txt");
    for (std::size_t i = 0; i <= TemporaryIndex::untrackedLimit; ++i)
        writeFile(repo / "many" / ("f" + std::to_string(i) + ".txt"), "x\n");
    {
        const int big = ::open((repo / "huge.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(big, 0);
        ASSERT_EQ(::ftruncate(big, off_t{2} << 30), 0);
        ::close(big);
    }

    std::vector<std::future<wire::WorkspaceDiffResponse>> diffs;
    for (int i = 0; i < 4; ++i)
        diffs.push_back(boost::asio::co_spawn(io.context(), service->workspaceDiff(at<wire::WorkspaceDiffRequest>(repo)),
                                              boost::asio::use_future));
    for (auto& diff : diffs) {
        if (diff.wait_for(std::chrono::seconds(30)) == std::future_status::ready) continue;
        ADD_FAILURE() << "a diff was not answered";
        // Lets a reader held in the pipe's open go, so the suite can end.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        return;
    }
    for (auto& diff : diffs) {
        const auto reply = diff.get();
        ASSERT_EQ(reply.files_size(), static_cast<int>(TemporaryIndex::untrackedLimit) + 4);
        std::map<std::string, wire::WorkspaceDiffFile> byPath;
        for (const auto& file : reply.files()) byPath[file.path()] = file;
        for (const auto* path : {"piped.txt", "zero.txt", "huge.log"}) {
            ASSERT_TRUE(byPath.contains(path)) << path;
            EXPECT_EQ(byPath[path].after(), "") << path;
            EXPECT_FALSE(byPath[path].binary()) << path;
        }
        EXPECT_EQ(byPath["piped.txt"].before(), "one\n");
        EXPECT_EQ(byPath["many/f0.txt"].after(), "x\n");
    }

    const auto healthy = makeRepository(folder.path() / "healthy");
    writeFile(healthy / "a.txt", "one\nTWO\n");
    const auto answer = io.run(service->workspaceDiff(at<wire::WorkspaceDiffRequest>(healthy)));
    ASSERT_EQ(answer.files_size(), 1);
    EXPECT_EQ(answer.files(0).after(), "one\nTWO\n");
}

// Texts that no one reply could carry together make the diff refused as too large, before the
// host holds more of them; a file larger than a reply on its own is left without its text.
TEST_F(GitReads, ADiffWhoseTextsPassAReplyIsRefusedAsTooLarge) {
    const auto repo = makeRepository(folder.path() / "repo");
    const std::string line(1023, 'x');
    std::string half;
    while (half.size() < ChangeSummaries::replyTextLimit / 2 + 1024) half += line + "\n";
    writeFile(repo / "first.txt", half);
    auto one = at<wire::WorkspaceDiffRequest>(repo);
    one.add_paths("first.txt");
    EXPECT_TRUE(io.run(service->workspaceDiff(one)).files(0).after() == half);

    writeFile(repo / "second.txt", half);
    try {
        io.run(service->workspaceDiff(at<wire::WorkspaceDiffRequest>(repo)));
        ADD_FAILURE() << "the texts of two halves were answered";
    } catch (const bus::BusError& error) {
        EXPECT_EQ(error.code(), bus::BusErrorCode::payloadTooLarge);
    }

    std::filesystem::remove(repo / "second.txt");
    writeFile(repo / "first.txt", half + half);
    const auto alone = io.run(service->workspaceDiff(one));
    ASSERT_EQ(alone.files_size(), 1);
    EXPECT_EQ(alone.files(0).after().size(), 0u);
    EXPECT_GT(alone.files(0).additions(), 0);
}

// Every git row that works on the blocking pool takes the request's bound there: past it the
// row is refused with the budget's words and does nothing (the clone is still there).
TEST_F(GitReads, ARowPastItsBoundIsRefusedAndNotCarriedOut) {
    const auto clone = makeRepository(folder.path() / "tamzil/repos/team/app/main");
    writeFile(clone / "new.txt", "untracked\n");
    wire::WorkspaceRemoveRequest remove;
    remove.set_cwd(clone.string());
    auto view = at<wire::DiffViewRequest>(clone);
    view.set_path("new.txt");
    const std::vector<std::pair<std::string, std::string>> rows{
        {"workspace_remove", remove.SerializeAsString()},
        {"workspace_list", wire::WorkspaceListRequest().SerializeAsString()},
        {"workspace_diff", at<wire::WorkspaceDiffRequest>(clone).SerializeAsString()},
        {"diff_files", at<wire::DiffFilesRequest>(clone).SerializeAsString()},
        {"diff_stats", at<wire::DiffStatsRequest>(clone).SerializeAsString()},
        {"diff_view", view.SerializeAsString()},
    };
    bus::BusRequestContext late;
    late.startBy = platform::TimerClock::now() - std::chrono::seconds(1);
    for (const auto& [row, payload] : rows) {
        try {
            io.run(service->methodTable().at(row)(payload, late, "user"));
            ADD_FAILURE() << row << " was carried out past its bound";
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error.code(), bus::BusErrorCode::unavailable) << row;
            EXPECT_NE(std::string(error.what()).find(bus::BusRpcBudget::refusalText), std::string::npos) << row;
        } catch (const std::exception& other) {
            ADD_FAILURE() << row << ": " << other.what();
        }
    }
    EXPECT_TRUE(std::filesystem::exists(clone / ".git"));

    bus::BusRequestContext inTime;
    inTime.startBy = platform::TimerClock::now() + std::chrono::minutes(5);
    io.run(service->methodTable().at("workspace_remove")(remove.SerializeAsString(), inTime, "user"));
    EXPECT_FALSE(std::filesystem::exists(clone));
}

}  // namespace
