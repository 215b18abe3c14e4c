// The git family: repository info, status, diffs, managed checkouts, commit and push.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/Git/ChangeSummaries.hpp"
#include "Tamzil_Host/Git/GitCommands.hpp"
#include "tamzil/v1/git/git.pb.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {
class DiskWorkRunner;
class RemoteLogger;
}

namespace tamzil::git {

class GitCredentialCache;
class PushedCodeReporter;

// The folders the host manages checkouts in (~/tamzil/repos, bare, worktrees).
struct ManagedFolders {
    std::filesystem::path repos;
    std::filesystem::path bare;
    std::filesystem::path worktrees;
};

class GitService : public std::enable_shared_from_this<GitService> {
public:
    static constexpr const char* category = "git";

    struct Dependencies {
        ManagedFolders folders;
        // Host (and port) of the GitHub web server of clone and remote URLs.
        std::string githubWebHost = "github.com";
        std::shared_ptr<GitCredentialCache> credentials;
        std::shared_ptr<PushedCodeReporter> reporter;
        // The signed-in account's name; empty when nobody is signed in.
        std::function<std::string()> accountName;
        // Asks the watchers to refresh the diff statistics of a workspace's phones.
        std::function<void(const v1::Workspace&)> refreshGitDiffPushes;
        host::RemoteLogger* logger = nullptr;
        // Runs each row's disk work (the workspace check, the checkouts' folders, index copies and
        // working-tree reads) off the I/O threads and the shared pool, within its bound; one of its own when none is given.
        std::shared_ptr<host::DiskWorkRunner> diskWork;
    };

    static std::shared_ptr<GitService> create(Dependencies dependencies);

    // The sixteen methods, built once.
    const host::BusMethodTable& methodTable() const { return table_; }

    boost::asio::awaitable<v1::git::InfoResponse> gitInfo(v1::git::InfoRequest request);
    boost::asio::awaitable<v1::git::StatusResponse> status(v1::git::StatusRequest request);
    // The listing is bound for the reply: kept up to the reply limit, charged to waitingBytes (none: uncharged).
    boost::asio::awaitable<v1::git::BranchesResponse> branches(v1::git::BranchesRequest request,
                                                               std::shared_ptr<bus::WaitingBytesBudget> waitingBytes = nullptr);

    // The rows with disk work of their own (a checkout looked at, an index copied, working-tree
    // files read) run it in steps of the runner, each answered at diskStepBound with its path, and
    // take the request's bound on their start: a step that finds a thread only past it is refused
    // (the budget's refusal) and never begun.
    boost::asio::awaitable<v1::git::DiffStatsResponse> diffStats(v1::git::DiffStatsRequest request, DiskStepBound bound = {});
    // Also called by the watchers; throws only workspace errors and git failures
    // other than "not a repository".
    boost::asio::awaitable<v1::git::DiffStatsResponse> computeDiffStats(v1::git::DiffStatsRequest request,
                                                                        DiskStepBound bound = {});
    boost::asio::awaitable<v1::git::DiffFilesResponse> diffFiles(v1::git::DiffFilesRequest request, DiskStepBound bound = {});
    boost::asio::awaitable<v1::git::DiffViewResponse> diffView(v1::git::DiffViewRequest request, DiskStepBound bound = {});
    boost::asio::awaitable<v1::git::WorkspaceDiffResponse> workspaceDiff(v1::git::WorkspaceDiffRequest request,
                                                                         DiskStepBound bound = {});

    boost::asio::awaitable<v1::git::SwitchBranchResponse> switchBranch(v1::git::SwitchBranchRequest request);
    boost::asio::awaitable<v1::git::PullResponse> pull(v1::git::PullRequest request);
    boost::asio::awaitable<v1::git::ResetHardResponse> resetHard(v1::git::ResetHardRequest request);
    boost::asio::awaitable<v1::git::CreateBranchResponse> createBranch(v1::git::CreateBranchRequest request);
    boost::asio::awaitable<v1::git::AttachRemoteResponse> attachRemote(v1::git::AttachRemoteRequest request);
    boost::asio::awaitable<v1::git::CommitPushResponse> commitAndPush(v1::git::CommitPushRequest request);

    // The checkout's folders are looked at, made and (after a failed clone) removed in steps of the runner.
    boost::asio::awaitable<v1::git::CloneResponse> cloneRepository(v1::git::CloneRequest request, DiskStepBound bound = {});
    boost::asio::awaitable<v1::git::WorkspaceListResponse> workspaceList(DiskStepBound bound = {});
    // The checkout is judged and a clone's folder removed in one step of the runner named by the
    // path asked; the removal stops before its next entry once the step's bound passed.
    boost::asio::awaitable<v1::git::WorkspaceRemoveResponse> workspaceRemove(v1::git::WorkspaceRemoveRequest request,
                                                                             DiskStepBound bound = {});

    // Pieces shared with tests and other services.
    static boost::asio::awaitable<bool> refExists(std::filesystem::path cwd, std::string ref);
    static boost::asio::awaitable<Arguments> switchArguments(std::filesystem::path cwd, std::string branch);
    boost::asio::awaitable<Arguments> commitIdentityArguments(std::filesystem::path cwd);
    // A managed checkout as the walk finds it; its branch empty when git must tell it.
    struct FoundCheckout {
        std::string kind;
        std::string owner;
        std::string repo;
        std::string branch;
        std::filesystem::path cwd;
    };
    // Blocking walk of one managed root: root / owner / repo / checkout. Starts no git.
    static std::vector<FoundCheckout> scanManagedCheckouts(const std::filesystem::path& root, const std::string& kind,
                                                           bool isPlainCheckout);
    // The checkout's entry, git's answers awaited.
    static boost::asio::awaitable<v1::git::WorkspaceEntry> describeCheckout(FoundCheckout found);
    // The no-identity refusal of a commit.
    static std::string noIdentityText();

private:
    explicit GitService(Dependencies dependencies);
    void buildTable();
    void log(std::string_view level, std::string_view message, const nlohmann::ordered_json& metadata) const;
    // The bound with the service's runner when it names none (a call from the watchers).
    DiskStepBound withRunner(DiskStepBound bound) const;
    // The request's workspace folder, checked on the disk-work runner.
    boost::asio::awaitable<std::filesystem::path> workspaceRoot(const v1::Workspace& workspace) const;

    boost::asio::awaitable<v1::git::CloneResponse> clonePlainCheckout(std::string owner, std::string repo,
                                                                      std::string branch, int depth,
                                                                      std::string cleanURL, Arguments credential,
                                                                      DiskStepBound bound);
    boost::asio::awaitable<v1::git::CloneResponse> cloneWorktree(std::string owner, std::string repo, std::string branch,
                                                                 std::string cleanURL, Arguments credential,
                                                                 DiskStepBound bound);
    boost::asio::awaitable<v1::git::CloneResponse> cloneInMode(v1::git::CloneRequest request, std::string owner,
                                                               std::string repo, std::string branch, std::string cleanURL,
                                                               Arguments credential, DiskStepBound bound);
    boost::asio::awaitable<void> refreshIfStale(std::filesystem::path cwd);

    Dependencies deps_;
    host::BusMethodTable table_;
};

}  // namespace tamzil::git
