// WatcherRegistry: one change turned into fs.change items for each watching device and the live workspace copy.
#include "Platform/Crypto/Digests.hpp"
#include "Platform/SystemLog/SystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"
#include "TamzilBus/BusSubjects.hpp"

namespace tamzil::watchers {

namespace asio = boost::asio;

namespace {

constexpr const char* fileChangeEvent = "fs.change";

std::string fileChangeKey(const std::string& encodedWorkspace, const std::string& path) {
    std::string key = std::string(fileChangeEvent) + ":" + encodedWorkspace;
    if (!path.empty()) key += ":" + path;
    return key;
}

void fillVersions(v1::fs::ChangeEvent& event, const std::optional<files::FileMirror::Snapshot>& current,
                  const std::optional<files::FileMirror::Snapshot>& previous) {
    if (current && !current->hash.empty()) {
        event.set_is_binary(current->isBinary);
        event.set_hash(current->hash);
    }
    if (current && !current->isBinary) {
        event.set_content(current->content);
        event.set_content_included(true);
    }
    if (previous) {
        event.set_previous_hash(previous->hash);
        event.set_previous_is_binary(previous->isBinary);
        if (!previous->isBinary) {
            event.set_previous_content(previous->content);
            event.set_previous_content_included(true);
        }
    }
}

}  // namespace

std::string workspaceBase64(const v1::Workspace& workspace) {
    std::string bytes;
    if (!workspace.SerializeToString(&bytes)) return {};
    return platform::base64Encode(bytes);
}

void WatcherRegistry::emitChange(const std::string& kind, const std::string& relativePath, bool isDirectory,
                                 const std::optional<files::FileMirror::Snapshot>& current,
                                 const std::optional<files::FileMirror::Snapshot>& previous, std::int64_t timestampMs,
                                 const std::vector<Lease>& leases) {
    v1::fs::ChangeEvent base;
    base.set_event(kind);
    base.set_path(relativePath);
    base.set_is_directory(isDirectory);
    base.set_timestamp_ms(timestampMs);
    fillVersions(base, current, previous);
    bool liveCopySent = false;
    for (const auto& lease : leases) {
        if (!lease.ownerRoom) continue;  // an agent turn keeps the mirror current but gets no events
        // Nor does a device no longer trusted, nor does its lease feed the live copy.
        if (!isTrusted(lease.busUserId, lease.busDeviceId)) continue;
        v1::fs::ChangeEvent event = base;
        *event.mutable_workspace() = lease.workspace;
        event.set_watch_id(lease.token);
        emitFileChange(event, lease.busDeviceId, lease.busUserId);
        if (liveCopySent) continue;
        liveCopySent = true;
        if (!lease.busUserId) continue;
        event.set_watch_id("");
        EmitJob job;
        job.lane = EmitJob::Lane::workspace;
        job.event = fileChangeEvent;
        if (!event.SerializeToString(&job.payload)) continue;
        job.userId = *lease.busUserId;
        job.workspaceKey = bus::BusSubjects::digestKey(deps_.hostDeviceId, event.workspace().cwd());
        job.workspace = workspaceBase64(event.workspace());
        job.path = relativePath;
        emitQueue_->push(std::move(job));
    }
}

void WatcherRegistry::emitFileChange(const v1::fs::ChangeEvent& event, const std::optional<std::string>& deviceId,
                                     const std::optional<std::string>& userId) {
    if (!deviceId || !userId) return;  // an item always names the user it is for
    EmitJob job;
    job.lane = EmitJob::Lane::deviceQueue;
    job.event = fileChangeEvent;
    if (!event.SerializeToString(&job.payload)) {
        plainLog("[Watch] dropping fs.change for " + event.path() + " — proto serialization failed");
        return;
    }
    job.deviceId = *deviceId;
    job.userId = *userId;
    job.workspace = workspaceBase64(event.workspace());
    job.coalesceKey = fileChangeKey(job.workspace, event.path());
    job.path = event.path();
    emitQueue_->push(std::move(job));
}

asio::awaitable<void> WatcherRegistry::runEmitLoop(std::weak_ptr<WatcherRegistry> registry,
                                                   std::shared_ptr<EmitQueue> queue) {
    for (;;) {
        auto job = co_await queue->next();
        if (!job) co_return;
        const auto self = registry.lock();
        if (!self) co_return;
        try {
            co_await self->publishJob(std::move(*job));
        } catch (const std::exception& error) {
            self->log("warning", busCategory, "watcher publish failed", {{"error", error.what()}});
        }
    }
}

asio::awaitable<void> WatcherRegistry::publishJob(EmitJob job) {
    if (job.lane == EmitJob::Lane::deviceQueue) {
        // Asked again as the item leaves: the trust may have ended while it waited in the queue.
        if (!isTrusted(job.userId, job.deviceId)) co_return;
        co_await deps_.publishing->publishDeviceQueue(std::move(job.userId), std::move(job.deviceId),
                                                      std::move(job.event), std::move(job.payload),
                                                      std::move(job.coalesceKey));
        co_return;
    }
    if (job.workspaceKey.empty()) co_return;
    std::string subject = bus::BusSubjects::workspaceEvent(job.userId, job.workspaceKey, job.event);
    co_await deps_.publishing->publishStream(std::move(job.userId), std::move(subject), std::move(job.payload),
                                             host::BusHeaders());
}

}  // namespace tamzil::watchers
