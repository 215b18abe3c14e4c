// Managed checkouts under ~/tamzil: clones, worktrees, their listing and removal.
#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Git/GitCredentialCache.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Git/GitServiceSupport.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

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

}  // namespace

asio::awaitable<wire::CloneResponse> GitService::cloneRepository(wire::CloneRequest request, PoolStepBound bound) {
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
                                                             Arguments credential, PoolStepBound bound) {
    if (request.worktree()) co_return co_await cloneWorktree(owner, repo, branch, cleanURL, credential, bound);
    co_return co_await clonePlainCheckout(owner, repo, branch, request.depth(), cleanURL, credential, bound);
}

asio::awaitable<wire::CloneResponse> GitService::clonePlainCheckout(std::string owner, std::string repo,
                                                                    std::string branch, int depth, std::string cleanURL,
                                                                    Arguments credential, PoolStepBound bound) {
    const fs::path target = deps_.folders.repos / owner / repo / folderNameOf(branch);
    wire::CloneResponse reply;
    reply.set_cwd(target.string());
    reply.set_branch(branch);

    const bool checkedOut = co_await offload(bound, [&] { return entryExists(target / ".git"); });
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
        co_await offload(bound, [&] { fs::create_directories(target.parent_path()); });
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
        // A checkout that cannot say its branch goes, whatever the request's bound.
        co_await offload([&] {
            std::error_code ignored;
            fs::remove_all(target, ignored);
        });
        std::rethrow_exception(unmarked);
    }
    std::string commit = co_await runGit(argv("rev-parse", "HEAD"), target);
    reply.set_commit(std::move(commit));
    log("info", "clone succeeded", meta("target", target.string(), "commit", reply.commit()));
    co_return reply;
}

asio::awaitable<wire::CloneResponse> GitService::cloneWorktree(std::string owner, std::string repo, std::string branch,
                                                               std::string cleanURL, Arguments credential,
                                                               PoolStepBound bound) {
    const fs::path bare = deps_.folders.bare / owner / (repo + ".git");
    const bool mirrored = co_await offload(bound, [&] { return entryExists(bare / "HEAD"); });
    if (!mirrored) {
        try {
            co_await offload(bound, [&] { fs::create_directories(bare.parent_path()); });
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
        co_await offload(bound, [&] { fs::create_directories(target.parent_path()); });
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

asio::awaitable<wire::WorkspaceListResponse> GitService::workspaceList(PoolStepBound bound) {
    const ManagedFolders folders = deps_.folders;
    // The walk on the pool; git's answers about each checkout awaited, holding no thread.
    auto found = co_await offload(bound, [&] {
        auto all = scanManagedCheckouts(folders.repos, "clone", true);
        auto worktrees = scanManagedCheckouts(folders.worktrees, "worktree", false);
        all.insert(all.end(), worktrees.begin(), worktrees.end());
        return all;
    });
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
                                                                            PoolStepBound bound) {
    const std::string text = trimmed(request.cwd());
    // The real path decides: a link that leads out of the managed roots removes nothing.
    const auto managedCheckout = [&, folders = deps_.folders]() -> std::optional<fs::path> {
        if (text.empty() || !text.starts_with('/')) return std::nullopt;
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
    // Judged on the pool, as a clone's removal is: both touch the disk, and neither begins past the bound.
    const std::optional<fs::path> judged = co_await offload(bound, [&] {
        auto checkout = managedCheckout();
        if (checkout && !request.worktree()) fs::remove_all(*checkout);
        return checkout;
    });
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
