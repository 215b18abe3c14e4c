// Managed checkouts under ~/tamzil: clones, worktrees, their listing and removal.
#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Git/GitCredentialCache.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Git/GitServiceSupport.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <algorithm>
#include <exception>

namespace tamzil::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wire = v1::git;
using host::BrokerError;

namespace {

constexpr const char* checkoutBranchKey = "tamzil.checkoutBranch";

std::string folderNameOf(const std::string& branch) {
    std::string name;
    for (char c : branch) {
        if (c == '/')
            name += "__";
        else
            name += c;
    }
    return name;
}

std::string worktreeBranchName(const std::string& branch) {
    std::string last;
    std::size_t start = 0;
    while (start <= branch.size()) {
        const auto end = branch.find('/', start);
        const auto piece = branch.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) last = piece;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (last.empty()) last = branch;
    std::string suffix = platform::SecureRandom::uuidUppercase();
    suffix.erase(std::remove(suffix.begin(), suffix.end(), '-'), suffix.end());
    suffix = suffix.substr(0, 8);
    for (auto& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return last + "-" + suffix;
}

bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Removes a tree one entry at a time, deepest first, each entry with its step's bound again:
// once the step was written off (its caller told it failed) it stops before the next entry.
void removeTreeWithinBound(const fs::path& root) {
    std::vector<fs::path> entries{root};
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(root, error)))
        for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
            if (!host::DiskWorkRunner::renewBound()) return;
            entries.push_back(entry->path());
        }
    if (error) throw fs::filesystem_error("cannot list the checkout", root, error);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (!host::DiskWorkRunner::renewBound()) return;
        fs::remove(*entry);
    }
}

// The steps of the runner on one path each; the work holds its own copy of the path.
asio::awaitable<bool> entryExistsOnDisk(host::DiskWorkRunner& runner, const DiskStepBound& bound, const fs::path& path) {
    return onDisk(runner, bound, path, [path] { return entryExists(path); });
}

asio::awaitable<void> makeFoldersOnDisk(host::DiskWorkRunner& runner, const DiskStepBound& bound, const fs::path& folder) {
    return onDisk(runner, bound, folder, [folder] { fs::create_directories(folder); });
}

asio::awaitable<std::vector<GitService::FoundCheckout>> scanOnDisk(host::DiskWorkRunner& runner, const DiskStepBound& bound,
                                                                   const fs::path& root, const char* kind, bool isPlainCheckout) {
    auto walk = [root, kind, isPlainCheckout] { return GitService::scanManagedCheckouts(root, kind, isPlainCheckout); };
    return onDisk(runner, bound, root, std::move(walk), true);
}

// Network commands must fail rather than wait for a password prompt nobody answers.
Environment networkEnvironment() {
    Environment environment = hostEnvironment();
    environment["GIT_TERMINAL_PROMPT"] = "0";
    return environment;
}

Arguments withCredential(const Arguments& credential, Arguments args) {
    args.insert(args.begin(), credential.begin(), credential.end());
    return args;
}

std::string errorText(const std::exception& error) { return redactCredentials(error.what()); }

// A plain checkout's folder names its branch, each "/" written "__".
std::string branchOfFolder(const std::string& folder) {
    std::string branch;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        if (folder.compare(i, 2, "__") == 0) {
            branch += '/';
            ++i;
        } else {
            branch += folder[i];
        }
    }
    return branch;
}

// An absolute path's text with "." and ".." resolved and no trailing separator, as a step names it.
fs::path standardized(const std::string& absolute) {
    std::string text = fs::path(absolute).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

asio::awaitable<wire::CloneResponse> GitService::cloneRepository(wire::CloneRequest request, DiskStepBound bound) {
    const std::string owner = trimmed(request.owner());
    const std::string repo = trimmed(request.repo());
    const std::string branch = trimmed(request.branch());
    if (owner.empty() || repo.empty() || branch.empty()) invalidRequest("owner, repo, and branch are required");
    if (!isSinglePathComponent(owner) || !isSinglePathComponent(repo))
        invalidRequest("owner and repo must each be a single folder name");
    refuseOptionLike(branch, "branch");
    const std::string installationId = trimmed(request.installation_id());
    if (!installationId.empty() && !GitCredentialCache::isValidInstallationId(installationId))
        invalidRequest("installation_id must be digits only");
    if (!deps_.credentials)
        throw BrokerError::application("git credentials are not available", bus::BusErrorCode::unavailable);

    std::string token = request.token();
    std::string username = request.username();
    if (username.empty()) username = GitCredentialCache::defaultUsername;
    if (token.empty()) {
        if (installationId.empty()) invalidRequest("clone token or installation_id is required");
        const auto fetched = co_await deps_.credentials->fetchCloneToken(installationId);
        token = fetched.token;
        username = fetched.username;
    }
    const std::string cleanURL = "https://" + deps_.githubWebHost + "/" + owner + "/" + repo + ".git";
    log("info", "clone requested",
        meta("owner", owner, "repo", repo, "branch", branch, "mode", request.worktree() ? "worktree" : "clone"));

    // git gets the token from a credential cache, never from a URL or its configuration.
    const auto installationSocket = deps_.credentials->socketPath(installationId);
    fs::path socket = deps_.credentials->socketDirectory() / ("clone-" + platform::SecureRandom::uuidLowercase().substr(0, 8) + ".sock");
    if (installationSocket) socket = *installationSocket;
    bool seeded = false;
    if (installationSocket)
        seeded = co_await deps_.credentials->store(installationId, token, username);
    else
        seeded = co_await deps_.credentials->storeAt(socket, token, username);
    if (!seeded)
        throw BrokerError::application("could not hand the clone token to git", bus::BusErrorCode::internalError);

    std::optional<wire::CloneResponse> reply;
    std::exception_ptr failure;
    try {
        reply = co_await cloneInMode(request, owner, repo, branch, cleanURL, GitCredentialCache::helperArguments(socket), bound);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!installationSocket) co_await GitCredentialCache::shutDown(socket);
    if (failure) std::rethrow_exception(failure);
    co_await deps_.credentials->configureRepoCredentials(reply->cwd(), installationId, token, username);
    co_return *reply;
}

asio::awaitable<wire::CloneResponse> GitService::cloneInMode(wire::CloneRequest request, std::string owner,
                                                             std::string repo, std::string branch, std::string cleanURL,
                                                             Arguments credential, DiskStepBound bound) {
    if (request.worktree()) co_return co_await cloneWorktree(owner, repo, branch, cleanURL, credential, bound);
    co_return co_await clonePlainCheckout(owner, repo, branch, request.depth(), cleanURL, credential, bound);
}

asio::awaitable<wire::CloneResponse> GitService::clonePlainCheckout(std::string owner, std::string repo,
                                                                    std::string branch, int depth, std::string cleanURL,
                                                                    Arguments credential, DiskStepBound bound) {
    const fs::path target = deps_.folders.repos / owner / repo / folderNameOf(branch);
    wire::CloneResponse reply;
    reply.set_cwd(target.string());
    reply.set_branch(branch);

    host::DiskWorkRunner& runner = *deps_.diskWork;
    const fs::path gitEntry = target / ".git";
    const bool checkedOut = co_await entryExistsOnDisk(runner, bound, gitEntry);
    if (checkedOut) {
        // Branches a/b and a__b share a folder name: one checkout cannot serve both.
        const std::string holder = co_await outputOrEmpty(argv("config", "--get", checkoutBranchKey), target);
        if (!holder.empty() && holder != branch)
            throw BrokerError::application("checkout folder " + target.filename().string() + " already holds branch " + holder,
                                           bus::BusErrorCode::conflict);
        try {
            co_await runGitNetwork(withCredential(credential, argv("fetch", cleanURL, "+refs/heads/" + branch + ":refs/remotes/origin/" + branch)),
                                   target, networkEnvironment());
            const bool hasLocal = co_await refExists(target, "refs/heads/" + branch);
            if (hasLocal) {
                const auto ancestor = co_await executeGitAsync(argv("merge-base", "--is-ancestor", "refs/heads/" + branch, "FETCH_HEAD"),
                                                               target, std::nullopt, localTimeout);
                // Updating never drops local commits: only a fast-forward is taken.
                if (ancestor.exitCode == 1)
                    throw BrokerError::application("checkout has local commits not on origin/" + branch,
                                                   bus::BusErrorCode::conflict);
                checkedOutput(ancestor, argv("merge-base", "--is-ancestor"));
            }
            co_await runGitNetwork(argv("checkout", "-B", branch, "FETCH_HEAD"), target);
            std::string commit = co_await runGit(argv("rev-parse", "HEAD"), target);
            reply.set_commit(std::move(commit));
        } catch (const std::exception& error) {
            log("error", "clone fetch failed", meta("target", target.string(), "error", errorText(error)));
            throw;
        }
        reply.set_already_existed(true);
        log("info", "clone updated existing checkout", meta("target", target.string(), "commit", reply.commit()));
        co_return reply;
    }

    try {
        const fs::path parent = target.parent_path();
        co_await makeFoldersOnDisk(runner, bound, parent);
        Arguments clone = argv("clone", "--branch", branch);
        if (depth > 0) {
            clone.push_back("--depth");
            clone.push_back(std::to_string(depth));
        }
        clone.push_back(cleanURL);
        clone.push_back(target.string());
        co_await runGitNetwork(withCredential(credential, clone), target.parent_path(), networkEnvironment());
    } catch (const std::exception& error) {
        log("error", "clone failed", meta("target", target.string(), "error", errorText(error)));
        throw;
    }
    std::exception_ptr unmarked;
    try {
        co_await runGit(argv("config", "--local", checkoutBranchKey, branch), target);
    } catch (const std::exception&) {
        unmarked = std::current_exception();
    }
    if (unmarked) {
        // A checkout that cannot say its branch goes, whatever the request's bound on its start.
        std::string leftBehind;
        try {
            const DiskStepBound unbounded;
            auto removal = [target] { removeTreeWithinBound(target); };
            co_await onDisk(runner, unbounded, target, std::move(removal), true);
        } catch (const std::exception& error) {
            leftBehind = error.what();
        }
        if (!leftBehind.empty()) log("error", "clone cleanup failed", meta("target", target.string(), "error", leftBehind));
        std::rethrow_exception(unmarked);
    }
    std::string commit = co_await runGit(argv("rev-parse", "HEAD"), target);
    reply.set_commit(std::move(commit));
    log("info", "clone succeeded", meta("target", target.string(), "commit", reply.commit()));
    co_return reply;
}

asio::awaitable<wire::CloneResponse> GitService::cloneWorktree(std::string owner, std::string repo, std::string branch,
                                                               std::string cleanURL, Arguments credential,
                                                               DiskStepBound bound) {
    const fs::path bare = deps_.folders.bare / owner / (repo + ".git");
    host::DiskWorkRunner& runner = *deps_.diskWork;
    const fs::path head = bare / "HEAD";
    const bool mirrored = co_await entryExistsOnDisk(runner, bound, head);
    if (!mirrored) {
        try {
            const fs::path parent = bare.parent_path();
            co_await makeFoldersOnDisk(runner, bound, parent);
            co_await runGitNetwork(withCredential(credential, argv("clone", "--bare", cleanURL, bare.string())),
                                   bare.parent_path(), networkEnvironment());
        } catch (const std::exception& error) {
            log("error", "worktree bare clone failed", meta("bare", bare.string(), "error", errorText(error)));
            throw;
        }
        log("info", "worktree bare cloned", meta("bare", bare.string()));
    }
    co_await runGitNetwork(withCredential(credential, argv("fetch", cleanURL, "+refs/heads/" + branch + ":refs/heads/" + branch)),
                           bare, networkEnvironment());

    const std::string name = worktreeBranchName(branch);
    const fs::path target = deps_.folders.worktrees / owner / repo / name;
    try {
        const fs::path parent = target.parent_path();
        co_await makeFoldersOnDisk(runner, bound, parent);
    } catch (const std::exception& error) {
        log("error", "worktree add failed", meta("target", target.string(), "base", branch, "error", errorText(error)));
        throw;
    }
    co_await executeGitAsync(argv("worktree", "prune"), bare, std::nullopt, localTimeout);
    try {
        co_await runGitNetwork(argv("worktree", "add", "-b", name, target.string(), branch), bare);
    } catch (const std::exception& error) {
        log("error", "worktree add failed", meta("target", target.string(), "base", branch, "error", errorText(error)));
        throw;
    }
    std::string commit = co_await runGit(argv("rev-parse", "HEAD"), target);
    log("info", "worktree added",
        meta("target", target.string(), "branch", name, "base", branch, "commit", commit, "bare", bare.string()));
    wire::CloneResponse reply;
    reply.set_cwd(target.string());
    reply.set_branch(name);
    reply.set_commit(std::move(commit));
    co_return reply;
}

asio::awaitable<wire::WorkspaceEntry> GitService::describeCheckout(FoundCheckout found) {
    wire::WorkspaceEntry entry;
    entry.set_kind(found.kind);
    entry.set_owner(found.owner);
    entry.set_repo(found.repo);
    std::string branch = found.branch;
    if (branch.empty()) {
        auto asked = argv("rev-parse", "--abbrev-ref", "HEAD");
        branch = co_await outputOrEmpty(std::move(asked), found.cwd);
        if (branch.empty()) branch = found.cwd.filename().string();
    }
    entry.set_branch(branch);
    entry.set_cwd(found.cwd.string());
    auto status = argv("status", "--porcelain");
    const std::string changes = co_await outputOrEmpty(std::move(status), found.cwd);
    entry.set_dirty(!changes.empty());
    auto head = argv("rev-parse", "--short", "HEAD");
    std::string lastCommit = co_await outputOrEmpty(std::move(head), found.cwd);
    entry.set_last_commit(std::move(lastCommit));
    auto leftRight = argv("rev-list", "--left-right", "--count", "@{upstream}...HEAD");
    const std::string countText = co_await outputOrEmpty(std::move(leftRight), found.cwd);
    if (const auto counts = leftRightCounts(countText)) {
        entry.set_behind(counts->first);
        entry.set_ahead(counts->second);
    }
    co_return entry;
}

std::vector<GitService::FoundCheckout> GitService::scanManagedCheckouts(const fs::path& root, const std::string& kind,
                                                                       bool isPlainCheckout) {
    std::vector<FoundCheckout> found;
    for (const auto& ownerFolder : visibleFolders(root))
        for (const auto& repoFolder : visibleFolders(ownerFolder))
            for (const auto& checkout : visibleFolders(repoFolder)) {
                if (!entryExists(checkout / ".git")) continue;
                const std::string folder = checkout.filename().string();
                found.push_back({kind, ownerFolder.filename().string(), repoFolder.filename().string(),
                                 isPlainCheckout ? branchOfFolder(folder) : std::string(), checkout});
            }
    return found;
}

asio::awaitable<wire::WorkspaceListResponse> GitService::workspaceList(DiskStepBound bound) {
    const ManagedFolders folders = deps_.folders;
    // Each root's walk a step of the runner; git's answers about each checkout awaited, holding no thread.
    host::DiskWorkRunner& runner = *deps_.diskWork;
    auto found = co_await scanOnDisk(runner, bound, folders.repos, "clone", true);
    auto worktrees = co_await scanOnDisk(runner, bound, folders.worktrees, "worktree", false);
    found.insert(found.end(), std::make_move_iterator(worktrees.begin()), std::make_move_iterator(worktrees.end()));
    std::vector<wire::WorkspaceEntry> entries;
    for (auto& checkout : found) {
        wire::WorkspaceEntry entry = co_await describeCheckout(std::move(checkout));
        entries.push_back(std::move(entry));
    }
    nlohmann::ordered_json metadata;
    metadata["count"] = entries.size();
    log("info", "workspace_list", metadata);
    wire::WorkspaceListResponse reply;
    for (auto& entry : entries) *reply.add_workspaces() = std::move(entry);
    co_return reply;
}

asio::awaitable<wire::WorkspaceRemoveResponse> GitService::workspaceRemove(wire::WorkspaceRemoveRequest request,
                                                                            DiskStepBound bound) {
    const std::string text = trimmed(request.cwd());
    // What names no absolute path (a NUL ends the path the system would see early) is refused untouched.
    if (text.empty() || !text.starts_with('/') || text.find('\0') != std::string::npos)
        invalidRequest("cwd must be a host-managed checkout");
    // The real path decides: a link that leads out of the managed roots removes nothing.
    const auto managedCheckout = [text, folders = deps_.folders]() -> std::optional<fs::path> {
        std::error_code error;
        const fs::path real = fs::canonical(text, error);
        if (error) return std::nullopt;
        for (const auto& root : {folders.repos, folders.worktrees}) {
            std::error_code rootError;
            const fs::path realRoot = fs::canonical(root, rootError);
            if (rootError) continue;
            const fs::path relative = real.lexically_relative(realRoot);
            if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") continue;
            if (std::distance(relative.begin(), relative.end()) != 3) continue;
            if (fs::is_directory(real, error) && entryExists(real / ".git")) return real;
        }
        return std::nullopt;
    };
    // Judged in a step of the runner named by the path asked, as a clone's removal is: both touch
    // the disk, neither begins past the bound, and a removal stops once its caller was answered.
    const bool removes = !request.worktree();
    auto judge = [managedCheckout, removes] {
        auto checkout = managedCheckout();
        if (checkout && removes) removeTreeWithinBound(*checkout);
        return checkout;
    };
    const fs::path asked = standardized(text);
    const std::optional<fs::path> judged = co_await onDisk(*deps_.diskWork, bound, asked, std::move(judge), true);
    if (!judged) invalidRequest("cwd must be a host-managed checkout");
    const fs::path target = *judged;

    if (request.worktree()) {
        const fs::path bare = deps_.folders.bare / target.parent_path().parent_path().filename() /
                              (target.parent_path().filename().string() + ".git");
        co_await runGit(argv("worktree", "remove", "--force", target.string()), bare);
        co_await executeGitAsync(argv("worktree", "prune"), bare, std::nullopt, localTimeout);
        log("info", "worktree removed", meta("target", target.string(), "bare", bare.string()));
    } else {
        log("info", "clone removed", meta("target", target.string()));
    }
    wire::WorkspaceRemoveResponse reply;
    reply.set_removed(true);
    co_return reply;
}

}  // namespace tamzil::git
