// WatcherRegistry: the debounced git.diff_stats pushes and the branch checks that push git.info.
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Watchers/GitWatcher.hpp"
#include "Tamzil_Host/Watchers/WatcherPendingWork.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tamzil::watchers {

namespace asio = boost::asio;

namespace {

std::string pushKey(const std::string& ownerRoom, const v1::Workspace& workspace) {
    return ownerRoom + std::string(1, '\0') + workspaceBase64(workspace);
}

}  // namespace

void WatcherRegistry::scheduleGitDiffPush(const v1::Workspace& workspace, const std::string& ownerRoom,
                                          const std::optional<std::string>& deviceId,
                                          const std::optional<std::string>& userId) {
    if (!deps_.git) return;
    const std::string key = pushKey(ownerRoom, workspace);
    const auto now = std::chrono::steady_clock::now();
    auto work = std::make_shared<PendingWork>(queue_);
    std::lock_guard guard(lock_);
    work->firstScheduled = now;
    if (const auto found = pendingGitDiffPushWorkItems_.find(key); found != pendingGitDiffPushWorkItems_.end()) {
        found->second->cancelled = true;
        work->firstScheduled = found->second->firstScheduled;
    }
    pendingGitDiffPushWorkItems_[key] = work;
    // Each change pushes the deadline back, but never past the longest delay since the first.
    const auto deadline = std::min(now + deps_.timing.debounce, work->firstScheduled + deps_.timing.longestPushDelay);
    work->timer.expires_at(deadline);
    work->timer.async_wait(
        [weak = weak_from_this(), key, work, workspace, ownerRoom, deviceId, userId](const boost::system::error_code&) {
            const auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard held(self->lock_);
                const auto found = self->pendingGitDiffPushWorkItems_.find(key);
                if (work->cancelled || found == self->pendingGitDiffPushWorkItems_.end() || found->second != work)
                    return;
                self->pendingGitDiffPushWorkItems_.erase(found);
            }
            if (!deviceId || !userId) return;
            asio::co_spawn(self->deps_.ioExecutor, pushDiffStats(self, workspace, ownerRoom, *deviceId, *userId),
                           asio::detached);
        });
}

asio::awaitable<void> WatcherRegistry::pushDiffStats(std::shared_ptr<WatcherRegistry> self, v1::Workspace workspace,
                                                     std::string ownerRoom, std::string deviceId, std::string userId) {
    std::string failure;
    try {
        v1::git::DiffStatsRequest request;
        *request.mutable_workspace() = workspace;
        const auto response = co_await self->deps_.git->computeDiffStats(std::move(request));
        // Asked once the numbers are made, just before they leave.
        if (!self->isTrusted(userId, deviceId)) co_return;
        std::string payload;
        if (!response.SerializeToString(&payload)) throw std::runtime_error("git.diff_stats serialization failed");
        const auto payloadBytes = payload.size();
        std::string key = "git.diff_stats:" + workspaceBase64(workspace);
        co_await self->deps_.publishing->publishDeviceQueue(userId, deviceId, "git.diff_stats", std::move(payload),
                                                            std::move(key));
        self->log("debug", busCategory, "git.diff_stats push queued",
                  {{"deviceId", deviceId},
                   {"room", ownerRoom},
                   {"payloadBytes", payloadBytes},
                   {"filesChanged", response.files_changed()},
                   {"additions", response.additions()},
                   {"deletions", response.deletions()}});
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty())
        self->log("warning", busCategory, "git diff push failed",
                  {{"deviceId", deviceId}, {"room", ownerRoom}, {"error", failure}});
}

void WatcherRegistry::scheduleBranchCheck(const HandlePointer& handle) {
    const std::string root = handle->rootDir;
    auto work = std::make_shared<PendingWork>(queue_);
    std::lock_guard guard(lock_);
    if (const auto found = pendingBranchCheckWorkItems_.find(root); found != pendingBranchCheckWorkItems_.end())
        found->second->cancelled = true;
    pendingBranchCheckWorkItems_[root] = work;
    work->timer.expires_after(deps_.timing.debounce);
    work->timer.async_wait([weak = weak_from_this(), weakHandle = std::weak_ptr<Handle>(handle), root,
                            work](const boost::system::error_code&) {
        const auto self = weak.lock();
        const auto handle = weakHandle.lock();
        if (!self || !handle) return;
        std::vector<Lease> leases;
        {
            std::lock_guard held(self->lock_);
            const auto found = self->pendingBranchCheckWorkItems_.find(root);
            if (work->cancelled || found == self->pendingBranchCheckWorkItems_.end() || found->second != work) return;
            self->pendingBranchCheckWorkItems_.erase(found);
            leases = handle->leases;
        }
        std::vector<Lease> pushList;
        for (const auto& lease : leases)
            if (lease.ownerRoom) pushList.push_back(lease);
        if (leases.empty()) return;
        const v1::Workspace asked = pushList.empty() ? leases.front().workspace : pushList.front().workspace;
        asio::co_spawn(self->deps_.ioExecutor, checkBranchAndPush(self, root, asked, std::move(pushList)),
                       asio::detached);
    });
}

asio::awaitable<void> WatcherRegistry::checkBranchAndPush(std::shared_ptr<WatcherRegistry> self, std::string rootDir,
                                                          v1::Workspace asked, std::vector<Lease> pushList) {
    const auto info = co_await self->gitWatcher_->checkBranchChange(rootDir, asked);
    if (!info) co_return;
    std::string payload;
    const bool serialized = info->SerializeToString(&payload);
    for (const auto& lease : pushList) {
        if (!self->isTrusted(lease.busUserId, lease.busDeviceId)) continue;
        if (serialized && lease.busDeviceId && lease.busUserId) {
            std::string key = "git.info:" + workspaceBase64(lease.workspace);
            co_await self->deps_.publishing->publishDeviceQueue(*lease.busUserId, *lease.busDeviceId, "git.info", payload,
                                                                std::move(key));
            self->log("debug", busCategory, "git.info push queued",
                      {{"deviceId", *lease.busDeviceId}, {"room", *lease.ownerRoom}, {"payloadBytes", payload.size()}});
        }
        self->scheduleGitDiffPush(lease.workspace, *lease.ownerRoom, lease.busDeviceId, lease.busUserId);
    }
}

}  // namespace tamzil::watchers
