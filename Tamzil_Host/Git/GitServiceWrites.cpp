// The methods that move a working tree: switch, pull, reset, branch creation, remotes, commit and push.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Git/GitCredentialCache.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Git/GitServiceSupport.hpp"
#include "Tamzil_Host/Git/PushedCodeReporter.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace tamzil::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wire = v1::git;
using host::BrokerError;

namespace {

std::string joinedNonEmpty(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    return second.empty() ? first : first + "\n" + second;
}

asio::awaitable<void> reportRecentPushesDetached(std::shared_ptr<PushedCodeReporter> reporter, fs::path root) {
    co_await reporter->reportRecentPushes(std::move(root));
}

}  // namespace

asio::awaitable<void> GitService::refreshIfStale(fs::path cwd) {
    if (deps_.credentials) co_await deps_.credentials->refreshIfStale(std::move(cwd));
}

asio::awaitable<bool> GitService::refExists(fs::path cwd, std::string ref) {
    const auto result = co_await executeGitAsync(argv("rev-parse", "--verify", "--quiet", ref), cwd, std::nullopt, localTimeout);
    co_return result.exitCode == 0 && !result.timedOut;
}

asio::awaitable<Arguments> GitService::switchArguments(fs::path cwd, std::string branch) {
    std::string name = branch;
    if (name.starts_with("remotes/")) name.erase(0, 8);
    const bool fromOrigin = name.starts_with("origin/");
    std::string local = name;
    if (fromOrigin) local.erase(0, 7);
    if (name.starts_with('-') || local.starts_with('-')) invalidRequest("branch must not begin with \"-\"");
    if (fromOrigin) {
        const bool hasLocal = co_await refExists(cwd, "refs/heads/" + local);
        if (hasLocal) co_return argv("switch", local);
        co_return argv("switch", "--track", name);
    }
    const bool hasLocal = co_await refExists(cwd, "refs/heads/" + name);
    if (hasLocal) co_return argv("switch", name);
    const bool onOrigin = co_await refExists(cwd, "refs/remotes/origin/" + name);
    if (onOrigin) co_return argv("switch", "--track", "origin/" + name);
    co_return argv("switch", name);
}

asio::awaitable<wire::SwitchBranchResponse> GitService::switchBranch(wire::SwitchBranchRequest request) {
    const std::string branch = trimBlanks(request.branch());
    if (branch.empty()) invalidRequest("branch is required");
    const fs::path root = co_await workspaceRoot(request.workspace());
    const Arguments args = co_await switchArguments(root, branch);
    const auto outcome = co_await runGitCapturing(args, root);
    wire::SwitchBranchResponse reply;
    reply.set_success(outcome.success);
    reply.set_output(outcome.output);
    reply.set_error(outcome.error);
    if (!outcome.success) co_return reply;
    const std::string current = co_await outputOrEmpty(argv("rev-parse", "--abbrev-ref", "HEAD"), root);
    const std::string commit = co_await outputOrEmpty(argv("rev-parse", "HEAD"), root);
    reply.set_branch(current.empty() ? branch : current);
    reply.set_commit(commit);
    co_return reply;
}

asio::awaitable<wire::PullResponse> GitService::pull(wire::PullRequest request) {
    const fs::path root = co_await workspaceRoot(request.workspace());
    co_await refreshIfStale(root);
    wire::PullResponse reply;
    if (!request.force()) {
        reply.set_success(true);
        reply.set_status("ready");
        co_return reply;
    }
    const auto outcome = co_await runGitCapturing(argv("pull"), root);
    reply.set_success(outcome.success);
    reply.set_output(outcome.output);
    reply.set_error(outcome.error);
    reply.set_status(outcome.success ? "ready" : "error");
    co_return reply;
}

asio::awaitable<wire::ResetHardResponse> GitService::resetHard(wire::ResetHardRequest request) {
    const std::string branch = trimmed(request.branch());
    if (branch.empty()) invalidRequest("branch is required");
    const fs::path root = co_await workspaceRoot(request.workspace());
    co_await refreshIfStale(root);
    wire::ResetHardResponse reply;
    const auto fetched = co_await runGitCapturing(argv("fetch", "origin"), root);
    if (!fetched.success) {
        reply.set_output(fetched.output);
        reply.set_error(fetched.error);
        co_return reply;
    }
    const auto reset = co_await runGitCapturing(argv("reset", "--hard", "origin/" + branch), root);
    reply.set_success(reset.success);
    reply.set_output(joinedNonEmpty(fetched.output, reset.output));
    reply.set_error(reset.error);
    co_return reply;
}

asio::awaitable<wire::CreateBranchResponse> GitService::createBranch(wire::CreateBranchRequest request) {
    const std::string name = trimBlanks(request.name());
    if (name.empty()) invalidRequest("name is required");
    refuseOptionLike(name, "name");
    const fs::path root = co_await workspaceRoot(request.workspace());
    co_await refreshIfStale(root);
    const std::string fromRef = trimBlanks(request.from_ref());
    if (!fromRef.empty()) {
        refuseOptionLike(fromRef, "from_ref");
        refuseRefspec(fromRef, "from_ref");
        co_await executeGitAsync(argv("fetch", "origin", fromRef), root, std::nullopt, remoteTimeout);
        co_await runGit(argv("checkout", "-b", name, "origin/" + fromRef), root);
    } else {
        co_await runGit(argv("checkout", "-b", name), root);
    }
    co_await runGit(argv("push", "-u", "origin", name), root, std::nullopt, remoteTimeout);
    wire::CreateBranchResponse reply;
    reply.set_name(name);
    std::string sha = co_await outputOrEmpty(argv("rev-parse", name), root);
    reply.set_sha(std::move(sha));
    reply.set_ref("refs/heads/" + name);
    co_return reply;
}

asio::awaitable<wire::AttachRemoteResponse> GitService::attachRemote(wire::AttachRemoteRequest request) {
    const fs::path root = co_await workspaceRoot(request.workspace());
    std::string provider = trimmed(request.provider());
    for (auto& c : provider) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string owner = trimmed(request.owner());
    const std::string repo = trimmed(request.repo());
    const std::string branch = trimmed(request.branch());
    if (!provider.empty() && provider != "github")
        throw BrokerError::application("attach_remote supports only the github provider", bus::BusErrorCode::unsupported);
    if (owner.empty() || repo.empty() || branch.empty())
        invalidRequest("attach_remote needs owner/repo/branch");
    if (!isSinglePathComponent(owner) || !isSinglePathComponent(repo)) invalidRequest("owner and repo must be single names");
    refuseOptionLike(branch, "branch");

    const auto top = co_await executeGitAsync(argv("rev-parse", "--show-toplevel"), root, std::nullopt, localTimeout);
    const std::string topText = trimmed(top.stdout);
    const bool isTop = top.exitCode == 0 && !top.timedOut && fs::path(topText).lexically_normal() == root.lexically_normal();
    if (!isTop) co_await runGit(argv("init", "-b", branch), root);
    const auto existing = co_await executeGitAsync(argv("remote", "get-url", "origin"), root, std::nullopt, localTimeout);
    if (existing.exitCode == 0 && !existing.timedOut)
        throw BrokerError::application("attach_remote: workspace already has a git remote", bus::BusErrorCode::conflict);
    co_await runGit(argv("remote", "add", "origin", "https://" + deps_.githubWebHost + "/" + owner + "/" + repo + ".git"), root);
    log("info", "remote attached",
        meta("root", root.string(), "provider", std::string("github"), "owner", owner, "repo", repo, "branch", branch));
    wire::AttachRemoteResponse reply;
    reply.set_attached(true);
    co_return reply;
}

std::string GitService::noIdentityText() {
    return std::string("This Mac has no Git identity, so the commit can't be made. Run `git config --global user.name ") +
           "\"Your Name\"" + "` and `git config --global user.email " + "\"you@example.com\"" + "`, then try again.";
}

asio::awaitable<Arguments> GitService::commitIdentityArguments(fs::path cwd) {
    const std::string name = co_await outputOrEmpty(argv("config", "--get", "user.name"), cwd);
    const std::string email = co_await outputOrEmpty(argv("config", "--get", "user.email"), cwd);
    if (!name.empty() && !email.empty()) co_return argv();
    std::string account;
    if (deps_.accountName) account = deps_.accountName();
    Arguments args;
    if (name.empty()) {
        if (account.empty()) invalidRequest(noIdentityText());
        args.push_back("-c");
        args.push_back("user.name=" + account);
    }
    if (email.empty()) {
        if (account.find('@') == std::string::npos) invalidRequest(noIdentityText());
        args.push_back("-c");
        args.push_back("user.email=" + account);
    }
    log("info", "commit identity filled from account",
        meta("root", cwd.string(), "filledName", name.empty() ? "true" : "false", "filledEmail", email.empty() ? "true" : "false"));
    co_return args;
}

asio::awaitable<wire::CommitPushResponse> GitService::commitAndPush(wire::CommitPushRequest request) {
    const std::string message = trimBlanks(request.message());
    if (message.empty()) invalidRequest("message is required");
    const fs::path root = co_await workspaceRoot(request.workspace());
    const std::vector<std::string> paths(request.paths().begin(), request.paths().end());
    checkRequestPaths(root, paths);
    co_await refreshIfStale(root);

    if (paths.empty()) {
        co_await runGit(argv("add", "-A"), root, std::nullopt, commitTimeout);
    } else {
        Arguments add = argv("add", "--");
        add.insert(add.end(), paths.begin(), paths.end());
        co_await runGit(add, root, literalPathspecEnvironment(), commitTimeout);
    }
    const bool headPresent = co_await refExists(root, "HEAD");
    const bool headMissing = !headPresent;
    const bool staged = co_await hasStagedChanges(root);
    const bool committed = staged || headMissing;
    if (committed) {
        Arguments commit = co_await commitIdentityArguments(root);
        commit.emplace_back("commit");
        if (headMissing) commit.emplace_back("--allow-empty");
        commit.push_back("-m");
        commit.push_back(message);
        co_await runGit(commit, root, std::nullopt, commitTimeout);
    }
    std::optional<PushedCodeReporter::PushSnapshot> snapshot;
    if (request.has_location_context() && deps_.reporter) snapshot = co_await deps_.reporter->capturePushSnapshot(root);

    const auto pushed = co_await runGitCapturing(argv("push", "--porcelain", "-u", "origin", "HEAD"), root);
    if (!pushed.success)
        log("error", "push failed",
            meta("root", root.string(), "committed", committed ? "true" : "false", "error", redactCredentials(pushed.error)));

    wire::CommitPushResponse reply;
    std::string commitId, branchName;
    if (pushed.success) {
        // The push has happened; a failing read afterwards must not report it as failed.
        commitId = co_await outputOrEmpty(argv("rev-parse", "HEAD"), root);
        branchName = co_await outputOrEmpty(argv("rev-parse", "--abbrev-ref", "HEAD"), root);
    } else {
        commitId = co_await runGit(argv("rev-parse", "HEAD"), root);
        branchName = co_await runGit(argv("rev-parse", "--abbrev-ref", "HEAD"), root);
    }
    reply.set_commit(commitId);
    reply.set_branch(branchName);
    reply.set_pushed(pushed.success);
    reply.set_committed(committed);
    if (pushed.success && deps_.reporter) {
        if (snapshot)
            co_await deps_.reporter->reportPush(*snapshot, request.location_context(), request.workspace(), pushed.output);
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, reportRecentPushesDetached(deps_.reporter, root), asio::detached);
    }
    if (deps_.refreshGitDiffPushes) deps_.refreshGitDiffPushes(request.workspace());
    co_return reply;
}

}  // namespace tamzil::git
