// WatcherRegistry: the initial load's batches and the rescans' listings of files.db, each a bounded step on its disk.
#include "Platform/FileEvents/FileEventStream.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace tamzil::watchers {

namespace asio = boost::asio;

// The batch leaves what the change handling stored since it was read, as that is newer.
asio::awaitable<WatcherRegistry::BatchStore> WatcherRegistry::storeLoadBatch(
    HandlePointer handle, std::shared_ptr<const std::vector<files::FileMirror::Snapshot>> batch, std::string* why) {
    try {
        co_await deps_.diskWork->run(mirrorStep(deps_.timing.mirrorWriteBound, false), [mirror = deps_.mirror, handle,
                                                                                        batch] {
            writeRowsOf(*mirror, *handle, [&] {
                std::vector<files::FileMirror::Snapshot> fresh;
                for (const auto& snapshot : *batch)
                    if (!handle->storedDuringLoad.contains(snapshot.path)) fresh.push_back(snapshot);
                mirror->upsertBatch(fresh);
            });
        });
        co_return BatchStore::stored;
    } catch (const host::DiskWorkError& error) {
        *why = error.what();
        co_return BatchStore::unanswered;
    } catch (const std::exception& error) {
        *why = error.what();
        plainLog("[Watch " + handle->rootDir + "] mirror write of " + std::to_string(batch->size()) +
                 " files failed: " + error.what());
        co_return BatchStore::failed;
    }
}

namespace {

std::size_t costOf(const std::vector<files::FileMirror::Snapshot>& batch) {
    std::size_t bytes = 0;
    for (const auto& snapshot : batch) bytes += PendingMirrorWrites::costOf(snapshot);
    return bytes;
}

}  // namespace

// Past the limit of the root's files held, or of the bytes every root holds, a batch is dropped
// and counted as not stored: the catch-up rescans the root.
void WatcherRegistry::queueLoadBatchBehind(const HandlePointer& handle, std::vector<files::FileMirror::Snapshot> batch) {
    auto& loadWrites = handle->loadWrites;
    {
        std::lock_guard guard(loadWrites.mutex);
        std::size_t held = batch.size();
        for (const auto& waiting : loadWrites.behind) held += waiting.size();
        const std::size_t bytes = costOf(batch);
        if (held > deps_.timing.mirrorPending.files || !heldWrites_->take(bytes)) {
            if (loadWrites.spell.notStored == 0) {
                loadWrites.spell.firstNotStored = batch.empty() ? std::string() : batch.front().path;
                loadWrites.spell.why = "too many writes held";
            }
            loadWrites.spell.notStored += batch.size();
            handle->loadBatchesUnstored.fetch_sub(1);
            return;
        }
        loadWrites.bytes += bytes;
        loadWrites.behind.push_back(std::move(batch));
        if (loadWrites.writing) return;
        loadWrites.writing = true;
    }
    asio::co_spawn(asio::make_strand(deps_.blockingExecutor), writeLoadBehind(weak_from_this(), handle), asio::detached);
}

// The batches in the order loaded; one that does not answer is tried again after the pause.
asio::awaitable<void> WatcherRegistry::writeLoadBehind(std::weak_ptr<WatcherRegistry> registry, HandlePointer handle) {
    auto& loadWrites = handle->loadWrites;
    for (;;) {
        std::shared_ptr<const std::vector<files::FileMirror::Snapshot>> batch;
        std::optional<PendingMirrorWrites::CatchUp> finished;
        {
            std::lock_guard guard(loadWrites.mutex);
            if (loadWrites.behind.empty() || handle->pendingWrites->ended()) {
                loadWrites.writing = false;
                handle->loadBatchesUnstored.fetch_sub(loadWrites.behind.size());
                loadWrites.behind.clear();
                if (const auto self = registry.lock()) self->heldWrites_->giveBack(std::exchange(loadWrites.bytes, 0));
                finished = std::exchange(loadWrites.spell, PendingMirrorWrites::CatchUp{});
            } else {
                batch = std::make_shared<const std::vector<files::FileMirror::Snapshot>>(loadWrites.behind.front());
            }
        }
        auto self = registry.lock();
        if (!self) co_return;
        if (finished) {
            finished->waited = true;
            self->reportCatchUp(handle, *finished);
            co_return;
        }
        std::string why;
        const auto answer = co_await self->storeLoadBatch(handle, batch, &why);
        if (answer != BatchStore::unanswered) {
            std::lock_guard guard(loadWrites.mutex);
            loadWrites.behind.pop_front();
            const std::size_t bytes = std::min(costOf(*batch), loadWrites.bytes);
            loadWrites.bytes -= bytes;
            self->heldWrites_->giveBack(bytes);
            if (answer == BatchStore::stored) {
                loadWrites.spell.stored += batch->size();
            } else {
                if (loadWrites.spell.notStored == 0) {
                    loadWrites.spell.firstNotStored = batch->empty() ? std::string() : batch->front().path;
                    loadWrites.spell.why = why;
                }
                loadWrites.spell.notStored += batch->size();
            }
            handle->loadBatchesUnstored.fetch_sub(1);
            continue;
        }
        const auto pause = self->deps_.timing.mirrorRetryDelay;
        self.reset();
        platform::Timer retry(co_await asio::this_coro::executor, mirrorRetryTimerName, pause);
        boost::system::error_code ignored;
        co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// A listing that fails ends the caller's round, and a later one lists again: said as a spell of
// such rounds begins and as it ends, not each round.
asio::awaitable<std::optional<std::vector<std::string>>> WatcherRegistry::mirroredPaths(HandlePointer handle) {
    std::optional<std::vector<std::string>> paths;
    std::string why = "the rows of its last watch are not removed yet";
    if (!earlierRowsOwed(*handle)) {
        host::DiskStep step = mirrorStep(deps_.timing.snapshotReadBound, true);
        auto list = [mirror = deps_.mirror, rootDir = handle->rootDir] {
            std::vector<std::string> listed;
            for (const auto& row : mirror->query(rootDir, "SELECT path FROM codebase", {}).rows)
                listed.push_back(row.value("path", ""));
            return listed;
        };
        try {
            paths = co_await deps_.diskWork->run(std::move(step), std::move(list));
        } catch (const std::exception& error) {
            why = error.what();
        }
    }
    auto& rounds = handle->rescans.mirrorListings;
    if (!paths) {
        if (rounds.failed()) plainLog("[Watch " + handle->rootDir + "] rescan could not list mirrored files: " + why);
    } else if (const auto failed = rounds.answered(); failed > 0) {
        plainLog("[Watch " + handle->rootDir + "] rescan lists mirrored files again after " + std::to_string(failed) +
                 " round(s) that could not");
    }
    co_return paths;
}

void WatcherRegistry::retryRescanLater(const HandlePointer& handle) {
    auto timer = std::make_shared<platform::Timer>(deps_.blockingExecutor, mirrorRetryTimerName,
                                                   deps_.timing.mirrorRetryDelay);
    timer->async_wait([weakSelf = weak_from_this(), weakHandle = std::weak_ptr<Handle>(handle),
                       timer](const boost::system::error_code& error) {
        const auto self = weakSelf.lock();
        if (error || !self) return;
        self->queueChanges(weakHandle, ChangeWork{{}, Rescan::mirrorListing});
    });
}

}  // namespace tamzil::watchers
