// Commit and push with a local bare origin, pushed-code reports, switch, pull, reset, branches and remotes.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Git/PushedCodeReporter.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/Tamzil_Host/Git/GitTestSupport.hpp"
#include "tests/Tamzil_Host/Git/RecordingGitPublishing.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

#include <thread>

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

std::string errorOf(tt::IoThread& io, auto operation, bus::BusErrorCode code = bus::BusErrorCode::invalidArgument) {
    try {
        io.run(std::move(operation));
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.code(), code) << error.message();
        return error.message();
    }
    ADD_FAILURE() << "no error";
    return {};
}

bool logged(const platform::CapturingSystemLog& capture, const std::string& text) {
    for (const auto& line : capture.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class GitWrites : public tt::GitHomeTest {
protected:
    GitWrites() {
        publishing->outbox = bus::PushReportOutbox::create(io.executor(), {.fileLocation = [this] { return folder.path() / "outbox.json"; },
                                                                           .now = {},
                                                                           .log = {}});
        auto reporter = std::make_shared<PushedCodeReporter>(PushedCodeReporter::Dependencies{
            publishing, [] { return std::optional<std::string>("user-1"); }, "device-1", "machine-1", {}, &logger});
        GitService::Dependencies deps;
        deps.folders = {folder.path() / "tamzil/repos", folder.path() / "tamzil/bare", folder.path() / "tamzil/worktrees"};
        deps.reporter = reporter;
        deps.accountName = [this] { return accountName; };
        deps.refreshGitDiffPushes = [this](const v1::Workspace& workspace) {
            std::lock_guard lock(mutex);
            refreshed.push_back(workspace.cwd());
        };
        deps.logger = &logger;
        service = GitService::create(std::move(deps));
        repo = makeRepository(folder.path() / "repo");
        bare = addBareOrigin(repo, folder.path() / "origin.git");
    }
    // A push's report goes on in a task of its own after the reply.
    ~GitWrites() override { io.settle(); }

    template <class Request>
    Request at(const std::filesystem::path& cwd) const {
        Request request;
        request.mutable_workspace()->set_cwd(cwd.string());
        return request;
    }

    // Pushes one commit of file to origin from a second clone.
    void pushFromElsewhere(const std::string& file, const std::string& branch = "main") {
        const auto other = folder.path() / ("other-" + file);
        git(folder.path(), {"clone", "-q", bare.string(), other.string()});
        git(other, {"checkout", "-q", "-B", branch});
        writeFile(other / file, file + "\n");
        git(other, {"add", file});
        git(other, {"-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "-m", file});
        git(other, {"push", "-q", "origin", branch});
    }

    tt::TemporaryDirectory folder;
    tt::IoThread io;
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{capture};
    std::shared_ptr<tt::RecordingGitPublishing> publishing = std::make_shared<tt::RecordingGitPublishing>();
    std::string accountName;
    std::mutex mutex;
    std::vector<std::string> refreshed;
    std::shared_ptr<GitService> service;
    std::filesystem::path repo;
    std::filesystem::path bare;
};

TEST_F(GitWrites, ACommitPushedIsReportedInTheOutboxAndAsUsage) {
    writeFile(repo / "b.txt", "1\n2\n3\n");
    writeFile(repo / "package-lock.json", "{}\n");
    auto request = at<wire::CommitPushRequest>(repo);
    request.set_message("  Add b \t");
    request.mutable_location_context()->set_event_id("event-1");
    const auto encoded = io.run(service->methodTable().at("commit_push")(request.SerializeAsString(), {}, "user-1"));
    wire::CommitPushResponse reply;
    ASSERT_TRUE(reply.ParseFromString(encoded.payload));
    EXPECT_TRUE(reply.committed());
    EXPECT_TRUE(reply.pushed());
    EXPECT_EQ(reply.branch(), "main");
    EXPECT_EQ(reply.commit(), gitLine(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(gitLine(bare, {"rev-parse", "main"}), reply.commit());
    EXPECT_EQ(gitLine(repo, {"log", "-1", "--format=%B"}), "Add b");

    const auto events = publishing->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].context().event_id(), "event-1");
    EXPECT_EQ(events[0].branch(), "main");
    EXPECT_EQ(events[0].workspace().cwd(), repo.string());
    EXPECT_EQ(events[0].execution_site(), v1::agent::EXECUTION_SITE_REMOTE_HOST);
    ASSERT_EQ(events[0].commits_size(), 1);
    EXPECT_EQ(events[0].commits(0).commit_sha(), reply.commit());
    EXPECT_EQ(events[0].commits(0).lines_added(), 3);  // the lockfile does not count
    EXPECT_EQ(events[0].commits(0).file_changes(), 1);
    const auto stored = io.run(publishing->outbox->storedEntries());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, "event-1");
    EXPECT_EQ(stored[0].userId, "user-1");
    EXPECT_TRUE(logged(*capture, "shipping report queued"));

    // The 30-day report is made after the reply, in its own task.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (publishing->usageReports().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto reports = publishing->usageReports();
    ASSERT_EQ(reports.size(), 1u);
    v1::agent::UsageReport usage;
    ASSERT_TRUE(usage.ParseFromString(reports[0].bytes));
    EXPECT_EQ(usage.user_id(), "user-1");
    EXPECT_EQ(usage.device_id(), "device-1");
    EXPECT_EQ(usage.machine_id(), "machine-1");
    ASSERT_EQ(usage.push_buckets_size(), 1);  // the seed commit has another author
    EXPECT_EQ(usage.push_buckets(0).commit_sha(), reply.commit());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(refreshed, std::vector<std::string>{repo.string()});
    }

    // Nothing new: no commit, a push that changes nothing, no event.
    const auto again = io.run(service->commitAndPush(request));
    EXPECT_FALSE(again.committed());
    EXPECT_TRUE(again.pushed());
    EXPECT_EQ(publishing->events().size(), 1u);
}

TEST_F(GitWrites, CommitRulesPathsAndRefusals) {
    auto request = at<wire::CommitPushRequest>(repo);
    request.set_message(" \t ");
    EXPECT_EQ(errorOf(io, service->commitAndPush(request)), "message is required");

    writeFile(repo / "-dash.txt", "d\n");
    writeFile(repo / "other.txt", "o\n");
    request.set_message("dash only\n");
    request.add_paths("-dash.txt");
    auto reply = io.run(service->commitAndPush(request));
    EXPECT_TRUE(reply.committed());
    EXPECT_EQ(gitLine(repo, {"show", "--name-only", "--format=", "HEAD"}), "-dash.txt");
    EXPECT_EQ(gitLine(repo, {"log", "-1", "--format=%B"}), "dash only");

    for (const auto* outside : {"../x", "/etc/passwd"}) {
        request.clear_paths();
        request.add_paths(outside);
        errorOf(io, service->commitAndPush(request));
    }

    // A rejected push still answers with the local commit; no token shows in the log.
    pushFromElsewhere("theirs.txt");
    git(repo, {"remote", "set-url", "--push", "origin", bare.string()});
    request.clear_paths();
    request.set_message("mine");
    reply = io.run(service->commitAndPush(request));
    EXPECT_TRUE(reply.committed());
    EXPECT_FALSE(reply.pushed());
    EXPECT_EQ(reply.commit(), gitLine(repo, {"rev-parse", "HEAD"}));
    EXPECT_TRUE(logged(*capture, "push failed"));
}

TEST_F(GitWrites, IdentityFromTheSignedInAccount) {
    const auto bare2 = folder.path() / "anonymous-origin.git";
    const auto anonymous = folder.path() / "anonymous";
    std::filesystem::create_directories(anonymous);
    git(anonymous, {"init", "-q", "-b", "main"});
    git(folder.path(), {"init", "-q", "--bare", "-b", "main", bare2.string()});
    git(anonymous, {"remote", "add", "origin", bare2.string()});
    writeFile(anonymous / "x.txt", "x\n");
    auto request = at<wire::CommitPushRequest>(anonymous);
    request.set_message("first");

    accountName = "bob";
    EXPECT_EQ(errorOf(io, service->commitAndPush(request)), GitService::noIdentityText());
    EXPECT_EQ(tt::runGitIn(anonymous, {"rev-parse", "--verify", "HEAD"}).exitCode, 128);
    accountName = "";
    EXPECT_EQ(errorOf(io, service->commitAndPush(request)), GitService::noIdentityText());

    accountName = "bob@example.com";
    const auto reply = io.run(service->commitAndPush(request));
    EXPECT_TRUE(reply.committed());
    EXPECT_TRUE(reply.pushed());
    EXPECT_EQ(gitLine(anonymous, {"log", "-1", "--format=%an <%ae>"}), "bob@example.com <bob@example.com>");
    EXPECT_TRUE(logged(*capture, "commit identity filled from account"));
    EXPECT_TRUE(logged(*capture, "\"filledName\":\"true\""));
    EXPECT_EQ(tt::runGitIn(anonymous, {"config", "--get", "user.email"}).exitCode, 1);  // the configuration is untouched

    // A repository without commits and nothing staged still gets its first commit.
    const auto blank = folder.path() / "blank";
    std::filesystem::create_directories(blank);
    git(blank, {"init", "-q", "-b", "main"});
    git(blank, {"remote", "add", "origin", bare2.string()});
    auto empty = at<wire::CommitPushRequest>(blank);
    empty.set_message("empty start");
    const auto made = io.run(service->commitAndPush(empty));
    EXPECT_TRUE(made.committed());
    EXPECT_FALSE(made.pushed());  // origin's main has other history
}

TEST_F(GitWrites, SwitchPullAndReset) {
    pushFromElsewhere("feature.txt", "feature");
    git(repo, {"fetch", "-q", "origin"});
    EXPECT_EQ(io.run(GitService::switchArguments(repo, "feature")), (Arguments{"switch", "--track", "origin/feature"}));
    EXPECT_EQ(io.run(GitService::switchArguments(repo, "remotes/origin/feature")), (Arguments{"switch", "--track", "origin/feature"}));
    EXPECT_EQ(io.run(GitService::switchArguments(repo, "nowhere")), (Arguments{"switch", "nowhere"}));

    auto request = at<wire::SwitchBranchRequest>(repo);
    request.set_branch(" feature");
    auto reply = io.run(service->switchBranch(request));
    EXPECT_TRUE(reply.success()) << reply.error();
    EXPECT_EQ(reply.branch(), "feature");
    EXPECT_EQ(reply.commit(), gitLine(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(io.run(GitService::switchArguments(repo, "origin/feature")), (Arguments{"switch", "feature"}));

    request.set_branch("nowhere");
    reply = io.run(service->switchBranch(request));
    EXPECT_FALSE(reply.success());
    EXPECT_FALSE(reply.error().empty());
    EXPECT_EQ(reply.branch(), "");
    for (const auto* bad : {"-x", "origin/-x", "remotes/origin/-x"}) {
        request.set_branch(bad);
        errorOf(io, service->switchBranch(request));
    }
    request.set_branch(" \t");
    EXPECT_EQ(errorOf(io, service->switchBranch(request)), "branch is required");
    request.set_branch(" main\n");
    EXPECT_FALSE(io.run(service->switchBranch(request)).success());  // the line feed stays part of the name

    auto pull = at<wire::PullRequest>(repo);
    auto pulled = io.run(service->pull(pull));
    EXPECT_TRUE(pulled.success());
    EXPECT_EQ(pulled.status(), "ready");
    request.set_branch("main");
    io.run(service->switchBranch(request));
    pushFromElsewhere("later.txt");
    pull.set_force(true);
    pulled = io.run(service->pull(pull));
    EXPECT_TRUE(pulled.success()) << pulled.error();
    EXPECT_TRUE(std::filesystem::exists(repo / "later.txt"));
    git(repo, {"checkout", "-q", "-b", "lonely"});
    pulled = io.run(service->pull(pull));
    EXPECT_FALSE(pulled.success());
    EXPECT_EQ(pulled.status(), "error");
    git(repo, {"checkout", "-q", "main"});

    writeFile(repo / "local.txt", "l\n");
    git(repo, {"add", "local.txt"});
    git(repo, {"commit", "-q", "-m", "local"});
    auto reset = at<wire::ResetHardRequest>(repo);
    reset.set_branch("main");
    auto resetReply = io.run(service->resetHard(reset));
    EXPECT_TRUE(resetReply.success()) << resetReply.error();
    EXPECT_EQ(gitLine(repo, {"rev-parse", "HEAD"}), gitLine(repo, {"rev-parse", "origin/main"}));
    EXPECT_NE(resetReply.output().find("HEAD is now at"), std::string::npos);
    reset.set_branch("missing");
    resetReply = io.run(service->resetHard(reset));
    EXPECT_FALSE(resetReply.success());
    EXPECT_FALSE(resetReply.error().empty());
    reset.set_branch(" ");
    EXPECT_EQ(errorOf(io, service->resetHard(reset)), "branch is required");
}

TEST_F(GitWrites, BranchCreationAndRemoteAttachment) {
    auto create = at<wire::CreateBranchRequest>(repo);
    create.set_name(" feature/x\t");
    const auto created = io.run(service->createBranch(create));
    EXPECT_EQ(created.name(), "feature/x");
    EXPECT_EQ(created.ref(), "refs/heads/feature/x");
    EXPECT_EQ(created.sha(), gitLine(bare, {"rev-parse", "feature/x"}));
    EXPECT_EQ(gitLine(repo, {"rev-parse", "--abbrev-ref", "feature/x@{upstream}"}), "origin/feature/x");

    create.set_name("from-main");
    create.set_from_ref("main");
    EXPECT_EQ(io.run(service->createBranch(create)).name(), "from-main");
    create.set_name("-x");
    errorOf(io, service->createBranch(create));
    create.set_name("");
    EXPECT_EQ(errorOf(io, service->createBranch(create)), "name is required");
    create.set_name("y");
    create.set_from_ref("--upload-pack=x");
    errorOf(io, service->createBranch(create));
    // A refspec would let the fetch write refs of its own choosing.
    for (const auto* refspec : {"main:refs/heads/taken", "+main", "main:"}) {
        create.set_from_ref(refspec);
        EXPECT_EQ(errorOf(io, service->createBranch(create)), "from_ref must be a branch name, not a refspec") << refspec;
    }
    EXPECT_EQ(gitLine(repo, {"branch", "--list", "taken", "y"}), "");

    const auto inner = repo / "inner";
    std::filesystem::create_directories(inner);
    auto attach = at<wire::AttachRemoteRequest>(inner);
    attach.set_provider(" GitHub ");
    attach.set_owner("team");
    attach.set_repo("app");
    attach.set_branch("trunk");
    EXPECT_TRUE(io.run(service->attachRemote(attach)).attached());
    EXPECT_TRUE(std::filesystem::exists(inner / ".git"));
    EXPECT_EQ(gitLine(inner, {"remote", "get-url", "origin"}), "https://github.com/team/app.git");
    EXPECT_EQ(errorOf(io, service->attachRemote(attach), bus::BusErrorCode::conflict),
              "attach_remote: workspace already has a git remote");
    EXPECT_TRUE(logged(*capture, "remote attached"));
    attach.set_provider("gitlab");
    EXPECT_EQ(errorOf(io, service->attachRemote(attach), bus::BusErrorCode::unsupported),
              "attach_remote supports only the github provider");
    attach.set_provider("");
    attach.set_owner(" ");
    EXPECT_EQ(errorOf(io, service->attachRemote(attach)), "attach_remote needs owner/repo/branch");
    EXPECT_EQ(errorOf(io, service->attachRemote(at<wire::AttachRemoteRequest>(""))), "workspace cwd is required");
}

}  // namespace

// The repository names a program as its fsmonitor hook; pulls, fetches, checkouts and
// pushes keep its transport settings but never start that program.
TEST_F(GitWrites, ARepositorysFsmonitorProgramNeverRunsInWrites) {
    const auto marker = folder.path() / "fsmonitor-ran";
    const auto hook = folder.path() / "fsmonitor-hook";
    writeFile(hook, "#!/bin/sh\necho ran >> '" + marker.string() + "'\nexit 1\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    tt::git(repo, {"config", "core.fsmonitor", hook.string()});
    // The hook is real: a plain git run of the repository starts it.
    tt::git(repo, {"status", "--porcelain"});
    ASSERT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);

    pushFromElsewhere("upstream.txt");
    auto pull = at<wire::PullRequest>(repo);
    pull.set_force(true);
    const auto pulled = io.run(service->pull(pull));
    EXPECT_TRUE(pulled.success()) << pulled.error();
    EXPECT_TRUE(std::filesystem::exists(repo / "upstream.txt"));
    pull.set_force(false);
    EXPECT_TRUE(io.run(service->pull(pull)).success());

    auto create = at<wire::CreateBranchRequest>(repo);
    create.set_name("hooked");
    create.set_from_ref("main");
    EXPECT_EQ(io.run(service->createBranch(create)).name(), "hooked");
    auto switchTo = at<wire::SwitchBranchRequest>(repo);
    switchTo.set_branch("main");
    EXPECT_TRUE(io.run(service->switchBranch(switchTo)).success());

    writeFile(repo / "mine.txt", "mine\n");
    auto commit = at<wire::CommitPushRequest>(repo);
    commit.set_message("mine");
    EXPECT_TRUE(io.run(service->commitAndPush(commit)).pushed());
    EXPECT_FALSE(std::filesystem::exists(marker));
}
