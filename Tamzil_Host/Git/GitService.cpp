// The git family's table, repository info, status and branches.
#include "Tamzil_Host/Git/GitService.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Git/GitServiceSupport.hpp"
#include "Tamzil_Host/Git/RemoteUrl.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>


namespace tamzil::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wire = v1::git;
using namespace boost::asio::experimental::awaitable_operators;
using host::BrokerError;
using host::BusMethodAdapter;

namespace {

// The member's awaitable keeps the service alive while it runs (with the request's bound or
// waiting bytes besides the request, for the members that take them).
template <class Reply, class... Parameters, class... Arguments>
asio::awaitable<Reply> callKeepingAlive(std::shared_ptr<GitService> self,
                                        asio::awaitable<Reply> (GitService::*method)(Parameters...), Arguments... arguments) {
    co_return co_await ((*self).*method)(std::move(arguments)...);
}

asio::awaitable<wire::WorkspaceListResponse> listKeepingAlive(std::shared_ptr<GitService> self, DiskStepBound bound) {
    co_return co_await self->workspaceList(bound);
}

std::shared_ptr<GitService> locked(const std::weak_ptr<GitService>& weak) {
    auto self = weak.lock();
    if (!self) throw BrokerError::application("git service is shutting down", bus::BusErrorCode::unavailable);
    return self;
}

template <class Request, class Reply>
host::BusMethodEntry entry(std::weak_ptr<GitService> weak, asio::awaitable<Reply> (GitService::*method)(Request)) {
    return BusMethodAdapter<Request, Reply>::plain(
        [weak, method](Request request) { return callKeepingAlive(locked(weak), method, std::move(request)); });
}

// A row whose pool steps are bound by the request's startBy, counted from the handler's start.
template <class Request, class Reply>
host::BusMethodEntry entry(std::weak_ptr<GitService> weak,
                           asio::awaitable<Reply> (GitService::*method)(Request, DiskStepBound)) {
    return BusMethodAdapter<Request, Reply>::contextAndUser(
        [weak, method](Request request, const bus::BusRequestContext& context, const std::string&) {
            return callKeepingAlive(locked(weak), method, std::move(request), DiskStepBound{context.startBy});
        });
}

// A row whose reply is gathered from git's output, charged to the call's waiting bytes.
template <class Request, class Reply>
host::BusMethodEntry entry(std::weak_ptr<GitService> weak,
                           asio::awaitable<Reply> (GitService::*method)(Request, std::shared_ptr<bus::WaitingBytesBudget>)) {
    return BusMethodAdapter<Request, Reply>::contextAndUser(
        [weak, method](Request request, const bus::BusRequestContext& context, const std::string&) {
            return callKeepingAlive(locked(weak), method, std::move(request), context.waitingBytes);
        });
}

}  // namespace

std::shared_ptr<GitService> GitService::create(Dependencies dependencies) {
    if (!dependencies.diskWork) dependencies.diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    auto service = std::shared_ptr<GitService>(new GitService(std::move(dependencies)));
    service->buildTable();
    return service;
}

GitService::GitService(Dependencies dependencies) : deps_(std::move(dependencies)) {}

void GitService::buildTable() {
    const std::weak_ptr<GitService> weak = weak_from_this();
    table_.emplace("workspace_create", entry(weak, &GitService::cloneRepository));
    table_.emplace("create_branch", entry(weak, &GitService::createBranch));
    table_.emplace("attach_remote", entry(weak, &GitService::attachRemote));
    table_.emplace("commit_push", entry(weak, &GitService::commitAndPush));
    table_.emplace("pull", entry(weak, &GitService::pull));
    table_.emplace("reset_hard", entry(weak, &GitService::resetHard));
    table_.emplace("switch_branch", entry(weak, &GitService::switchBranch));
    table_.emplace("info", entry(weak, &GitService::gitInfo));
    table_.emplace("status", entry(weak, &GitService::status));
    table_.emplace("branches", entry(weak, &GitService::branches));
    table_.emplace("diff_stats", entry(weak, &GitService::diffStats));
    table_.emplace("diff_files", entry(weak, &GitService::diffFiles));
    table_.emplace("diff_view", entry(weak, &GitService::diffView));
    table_.emplace("workspace_diff", entry(weak, &GitService::workspaceDiff));
    table_.emplace("workspace_list", BusMethodAdapter<wire::WorkspaceListRequest, wire::WorkspaceListResponse>::contextAndUser(
                                          [weak](wire::WorkspaceListRequest, const bus::BusRequestContext& context,
                                                 const std::string&) {
                                              return listKeepingAlive(locked(weak), DiskStepBound{context.startBy});
                                          }));
    table_.emplace("workspace_remove", entry(weak, &GitService::workspaceRemove));
}

DiskStepBound GitService::withRunner(DiskStepBound bound) const {
    if (!bound.runner) bound.runner = deps_.diskWork;
    return bound;
}

asio::awaitable<fs::path> GitService::workspaceRoot(const v1::Workspace& workspace) const {
    const std::shared_ptr<host::DiskWorkRunner> runner = deps_.diskWork;
    std::string cwd = workspace.cwd();
    co_return co_await host::resolveWorkspaceCwd(*runner, std::move(cwd));
}

void GitService::log(std::string_view level, std::string_view message, const nlohmann::ordered_json& metadata) const {
    if (deps_.logger) deps_.logger->log(level, category, message, metadata);
}

asio::awaitable<wire::InfoResponse> GitService::gitInfo(wire::InfoRequest request) {
    const fs::path root = co_await workspaceRoot(request.workspace());
    auto texts = co_await (
        outputOrEmpty(argv("status", "--porcelain=v2", "--branch", "-z"), root, true) &&
        outputOrEmpty(argv("remote", "get-url", "origin"), root, false) &&
        outputOrEmpty(argv("symbolic-ref", "--short", "refs/remotes/origin/HEAD"), root, false) &&
        outputOrEmpty(argv("log", "-1", "--format=%cI%x00%s", "HEAD"), root, false));
    const std::string statusText = std::move(std::get<0>(texts));
    const std::string originText = std::move(std::get<1>(texts));
    const std::string defaultText = std::move(std::get<2>(texts));
    const std::string lastText = std::move(std::get<3>(texts));

    wire::InfoResponse reply;
    reply.mutable_workspace()->set_cwd(root.string());
    bool sawHeader = false;
    bool dirty = false;
    for (const auto& piece : splitNulDropEmpty(statusText)) {
        if (piece.starts_with("# branch.head ")) {
            const auto rest = piece.substr(14);
            if (rest != "(detached)") reply.set_branch(shownName(rest));
            sawHeader = true;
        } else if (piece.starts_with("# branch.oid ")) {
            const auto rest = piece.substr(13);
            if (rest != "(initial)") reply.set_commit(rest);
            sawHeader = true;
        } else if (piece.starts_with("1 ") || piece.starts_with("2 ") || piece.starts_with("u ") ||
                   piece.starts_with("? ")) {
            dirty = true;
        }
    }
    if (!sawHeader) co_return reply;
    reply.set_clean(!dirty);
    reply.set_remote_url(originText);
    if (defaultText.starts_with("origin/"))
        reply.set_default_branch(defaultText.substr(7));
    else
        reply.set_default_branch(defaultText);
    if (!originText.empty()) {
        if (const auto location = parseRemoteURL(originText)) {
            reply.set_owner(location->owner);
            reply.set_repo(location->repo);
        }
    }
    if (!reply.commit().empty()) {
        auto* last = reply.mutable_last_commit();
        const auto nul = lastText.find('\0');
        last->set_timestamp(lastText.substr(0, nul));
        last->set_sha(reply.commit());
        if (nul != std::string::npos) last->set_subject(trimmed(std::string_view(lastText).substr(nul + 1)));
    }
    co_return reply;
}

asio::awaitable<wire::StatusResponse> GitService::status(wire::StatusRequest request) {
    const fs::path root = co_await workspaceRoot(request.workspace());
    wire::StatusResponse reply;
    const auto inside = co_await executeGitRead(argv("rev-parse", "--is-inside-work-tree"), root, std::nullopt, localTimeout);
    // Only a folder git does not see as a work tree is clean; a git that fails is an error.
    if (notARepository(inside)) {
        reply.set_clean(true);
        co_return reply;
    }
    const std::string answer = checkedOutput(inside, argv("rev-parse", "--is-inside-work-tree"));
    if (answer != "true") {
        reply.set_clean(true);
        co_return reply;
    }
    const std::string listing = co_await runGitRaw(argv("status", "--porcelain"), root);
    std::size_t start = 0;
    while (start <= listing.size()) {
        const auto end = listing.find('\n', start);
        const std::string line = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.size() >= 4) {
            auto* entry = reply.add_entries();
            entry->set_path(shownName(line.substr(3)));
            entry->set_status(ChangeSummaries::statusLabel(line.substr(0, 2)));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    reply.set_clean(reply.entries_size() == 0);
    const std::string branch = co_await outputOrEmpty(argv("rev-parse", "--abbrev-ref", "HEAD"), root, false);
    if (branch != "HEAD") reply.set_branch(branch);
    const std::string commit = co_await outputOrEmpty(argv("rev-parse", "HEAD"), root, false);
    reply.set_commit_sha(commit);
    const std::string counts =
        co_await outputOrEmpty(argv("rev-list", "--left-right", "--count", "HEAD...@{upstream}"), root, false);
    if (const auto aheadBehind = leftRightCounts(counts)) {
        reply.set_ahead(aheadBehind->first);
        reply.set_behind(aheadBehind->second);
    }
    co_return reply;
}

asio::awaitable<wire::BranchesResponse> GitService::branches(wire::BranchesRequest request,
                                                             std::shared_ptr<bus::WaitingBytesBudget> waitingBytes) {
    const fs::path root = co_await workspaceRoot(request.workspace());
    if (request.refresh()) co_await runGit(argv("fetch", "--prune", "origin"), root, std::nullopt, remoteTimeout);
    const std::string listing =
        co_await runGitRawForReply(argv("branch", "-a", "--format=%(HEAD)\t%(refname:short)\t%(refname)\t%(objectname:short)"),
                                   root, std::move(waitingBytes));
    wire::BranchesResponse reply;
    std::size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string_view line(listing.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        std::vector<std::string_view> fields;
        std::size_t fieldStart = 0;
        while (true) {
            const auto tab = line.find('\t', fieldStart);
            fields.push_back(line.substr(fieldStart, tab == std::string_view::npos ? std::string_view::npos : tab - fieldStart));
            if (tab == std::string_view::npos) break;
            fieldStart = tab + 1;
        }
        if (fields.size() < 3) continue;
        const auto shortName = fields[1];
        const auto fullName = fields[2];
        if (shortName.empty() || shortName == "HEAD" || fullName.ends_with("/HEAD")) continue;
        auto* branch = reply.add_branches();
        branch->set_name(shownName(shortName));
        branch->set_current(fields[0] == "*");
        branch->set_remote(fullName.starts_with("refs/remotes/"));
        if (fields.size() > 3) branch->set_commit_sha(std::string(fields[3]));
    }
    co_return reply;
}

}  // namespace tamzil::git
