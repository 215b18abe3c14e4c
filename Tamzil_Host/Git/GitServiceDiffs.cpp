// The diff methods: statistics, changed files, one file's diff and the workspace diff.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Git/BlobBatchReader.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Git/GitServiceSupport.hpp"
#include "Tamzil_Host/Git/TemporaryIndex.hpp"
#include "TamzilBus/BusError.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <climits>
#include <set>

namespace tamzil::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wire = v1::git;
using namespace boost::asio::experimental::awaitable_operators;
using host::BrokerError;

namespace {

// "<base>..<head>", "<base>" or "HEAD", from the texts as received; HEAD is the
// empty tree in a repository without commits.
asio::awaitable<std::string> revisionRange(fs::path root, std::string base, std::string head) {
    if (base.empty()) co_return co_await headOrEmptyTree(std::move(root));
    if (head.empty()) co_return base;
    co_return base + ".." + head;
}

// A revision that git would read as an option never reaches it.
void refuseOptionRevisions(const std::string& base, const std::string& head) {
    refuseOptionLike(base, "base");
    refuseOptionLike(head, "head");
}

}  // namespace

asio::awaitable<wire::DiffStatsResponse> GitService::diffStats(wire::DiffStatsRequest request, DiskStepBound bound) {
    co_return co_await computeDiffStats(std::move(request), bound);
}

asio::awaitable<wire::DiffStatsResponse> GitService::computeDiffStats(wire::DiffStatsRequest request, DiskStepBound bound) {
    bound = withRunner(std::move(bound));
    const fs::path root = co_await workspaceRoot(request.workspace());
    refuseOptionRevisions(request.base(), request.head());
    const std::string range = co_await revisionRange(root, request.base(), request.head());
    std::optional<std::vector<std::string>> untracked;
    if (trimmed(request.head()).empty()) untracked = co_await listUntrackedFiles(root, std::vector<std::string>());
    const auto numstat = co_await TemporaryIndex::numstatIncludingUntracked(root, argv(range), untracked, std::vector<std::string>(), bound);

    wire::DiffStatsResponse reply;
    reply.mutable_workspace()->set_cwd(root.string());
    if (numstat.failure) {
        // A folder that is no repository has no changes; a git that fails is no "no changes".
        if (mentionsNoRepository(*numstat.failure)) co_return reply;
        throw BrokerError::application(*numstat.failure, bus::BusErrorCode::internalError);
    }
    std::int64_t files = 0, additions = 0, deletions = 0;
    for (const auto& [path, counts] : ChangeSummaries::parseNumstat(numstat.text)) {
        ++files;
        additions += counts.additions;
        deletions += counts.deletions;
    }
    if (untracked && !numstat.untrackedIncluded) files += static_cast<std::int64_t>(untracked->size());
    reply.set_files_changed(clampedToInt32(files));
    reply.set_additions(clampedToInt32(additions));
    reply.set_deletions(clampedToInt32(deletions));
    co_return reply;
}

asio::awaitable<wire::DiffFilesResponse> GitService::diffFiles(wire::DiffFilesRequest request, DiskStepBound bound) {
    bound = withRunner(std::move(bound));
    const fs::path root = co_await workspaceRoot(request.workspace());
    const std::string base = trimmed(request.base());
    refuseOptionLike(base, "base");
    const auto summaries = co_await ChangeSummaries::summarize(root, base, std::vector<std::string>(), bound);
    wire::DiffFilesResponse reply;
    for (const auto& summary : summaries) {
        auto* file = reply.add_files();
        file->set_path(shownName(summary.path));
        file->set_status(summary.status);
        file->set_additions(clampedToInt32(summary.additions));
        file->set_deletions(clampedToInt32(summary.deletions));
        file->set_binary(summary.binary);
    }
    co_return reply;
}

asio::awaitable<wire::DiffViewResponse> GitService::diffView(wire::DiffViewRequest request, DiskStepBound bound) {
    bound = withRunner(std::move(bound));
    const fs::path root = co_await workspaceRoot(request.workspace());
    if (request.path().empty())
        throw BrokerError::application("path is required", bus::BusErrorCode::invalidArgument);
    checkRequestPaths(root, {request.path()});
    refuseOptionRevisions(request.base(), request.head());
    const std::string range = co_await revisionRange(root, request.base(), request.head());
    // --relative: the header names the file as the workspace does, also below the repository's top.
    const Arguments diff = argv("diff", "--relative", range, "--", request.path());

    wire::DiffViewResponse reply;
    reply.set_path(request.path());
    const auto tracked = co_await executeGitRead(argv("ls-files", "-z", "--", request.path()), root,
                                                  literalPathspecEnvironment(), localTimeout);
    if (tracked.exitCode == 0 && !tracked.timedOut && !tracked.stdout.empty()) {
        std::string text = co_await outputOrEmptyWith(diff, root, literalPathspecEnvironment());
        reply.set_diff(std::move(text));
        co_return reply;
    }
    std::optional<TemporaryIndex::Copy> copy;
    try {
        copy = co_await TemporaryIndex::make(root, bound);
    } catch (const bus::BusError&) {
        throw;  // refused past the request's bound
    } catch (const std::exception&) {
        co_return reply;  // without a private index there is no new-file diff to show
    }
    const auto added = co_await executeGitRead(argv("add", "-N", "--", request.path()), root, copy->environment(), localTimeout);
    if (added.exitCode == 0 && !added.timedOut) {
        std::string text = co_await outputOrEmptyWith(diff, root, copy->environment());
        reply.set_diff(std::move(text));
    }
    co_await TemporaryIndex::discard(std::move(*copy), bound);
    co_return reply;
}

asio::awaitable<wire::WorkspaceDiffResponse> GitService::workspaceDiff(wire::WorkspaceDiffRequest request, DiskStepBound bound) {
    bound = withRunner(std::move(bound));
    const fs::path root = co_await workspaceRoot(request.workspace());
    const std::string base = trimmed(request.base());
    refuseOptionLike(base, "base");
    std::string baseRev = base;
    if (baseRev.empty()) baseRev = "HEAD";
    const std::vector<std::string> paths(request.paths().begin(), request.paths().end());
    checkRequestPaths(root, paths);
    const bool statsOnly = request.stats_only();

    auto started = co_await (ChangeSummaries::renameSources(root, baseRev, paths) &&
                                                   ChangeSummaries::prefetchBaseContents(root, baseRev, paths, statsOnly) &&
                                                   ChangeSummaries::summarize(root, base, paths, bound));
    const std::vector<std::string> oldPaths = std::move(std::get<0>(started));
    std::map<std::string, std::string> prefetched = std::move(std::get<1>(started));
    std::vector<Summary> summaries = std::move(std::get<2>(started));
    if (!oldPaths.empty()) {
        std::vector<std::string> widened = paths;
        widened.insert(widened.end(), oldPaths.begin(), oldPaths.end());
        summaries = co_await ChangeSummaries::summarize(root, base, widened, bound);
    }
    if (!paths.empty()) {
        const std::set<std::string, std::less<>> wanted(paths.begin(), paths.end());
        std::erase_if(summaries, [&](const Summary& summary) { return !wanted.contains(summary.path); });
    }
    std::map<std::string, std::string> contents = std::move(prefetched);
    if (!statsOnly) {
        std::vector<std::string> missing;
        for (const auto& summary : summaries) {
            if (summary.binary || summary.status == "added") continue;
            const std::string key = ChangeSummaries::blobSpec(baseRev, summary.oldPath.value_or(summary.path));
            if (!contents.contains(key)) missing.push_back(key);
        }
        if (!missing.empty()) {
            auto more = co_await BlobBatchReader::readAsync(root, std::move(missing));
            contents.merge(more);
        }
    }
    const auto files = co_await ChangeSummaries::buildWorkspaceDiffFiles(summaries, root, baseRev, std::move(contents),
                                                                         statsOnly, bound);
    wire::WorkspaceDiffResponse reply;
    std::int64_t additions = 0, deletions = 0;
    for (const auto& summary : summaries) {
        additions += summary.additions;
        deletions += summary.deletions;
    }
    for (const auto& file : files) *reply.add_files() = file;
    reply.set_total_additions(clampedToInt32(additions));
    reply.set_total_deletions(clampedToInt32(deletions));
    reply.set_total_changes(clampedToInt32(additions + deletions));
    reply.set_strategy("git_working_tree");
    co_return reply;
}

}  // namespace tamzil::git
