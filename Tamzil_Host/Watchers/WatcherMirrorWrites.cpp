// WatcherRegistry: the mirror behind the change feed, read within a bound and written after each change is sent.
#include "Platform/FileEvents/FileEventStream.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace tamzil::watchers {

namespace asio = boost::asio;

namespace {

// Whether a step's work began: a step refused before it ran must give its read back itself.
enum class StepStart { waiting, running, abandoned };

}  // namespace

host::DiskStep WatcherRegistry::mirrorStep(std::chrono::milliseconds bound, bool walks) const {
    host::DiskStep step{deps_.mirror->databasePath().string(), deps_.mirror->databasePath().filename().string(), bound};
    step.walks = walks;  // a read shares the database with the writes, neither waiting for them nor refused for theirs
    return step;
}

// One read of the mirror at a time for the root, on its own connection within the read bound:
// while one is stuck, the writes held were dropped, or the rows of the root's last watch are still
// to be removed, the version is not known.
asio::awaitable<PendingMirrorWrites::Stored> WatcherRegistry::storedVersion(HandlePointer handle, std::string relative) {
    const auto pending = handle->pendingWrites;
    const auto held = pending->lookup(relative);
    if (held.known == PendingMirrorWrites::Known::held) co_return PendingMirrorWrites::Stored{true, held.stored};
    if (held.known == PendingMirrorWrites::Known::lost || earlierRowsOwed(*handle) || !pending->beginRead())
        co_return PendingMirrorWrites::Stored{};
    const auto start = std::make_shared<std::atomic<StepStart>>(StepStart::waiting);
    try {
        auto version = co_await deps_.diskWork->run(
            mirrorStep(deps_.timing.snapshotReadBound, true),
            [mirror = deps_.mirror, pending, start, rootDir = handle->rootDir, relative] {
                std::optional<files::FileMirror::Snapshot> version;
                auto expected = StepStart::waiting;
                if (!start->compare_exchange_strong(expected, StepStart::running)) return version;
                try {
                    if (auto record = mirror->record(rootDir, relative)) version = std::move(record->current);
                } catch (...) {
                    pending->endRead();
                    throw;
                }
                pending->endRead();
                return version;
            });
        pending->readAnswered();
        co_return PendingMirrorWrites::Stored{true, std::move(version)};
    } catch (const std::exception& error) {
        auto expected = StepStart::waiting;
        if (start->compare_exchange_strong(expected, StepStart::abandoned)) pending->endRead();
        if (pending->readUnanswered())
            plainLog("[Watch " + handle->rootDir + "] mirror read for " + relative + " did not answer: " + error.what() +
                     "; changes are sent without the version they replace until it answers");
    }
    co_return PendingMirrorWrites::Stored{};
}

// Started by a post, so the writer never runs on the change handling's thread.
void WatcherRegistry::queueMirrorWrite(const HandlePointer& handle, PendingMirrorWrites::Write write) {
    const std::string relative = write.version.path;
    const auto added = handle->pendingWrites->add(std::move(write));
    if (added.firstDropped)
        plainLog("[Watch " + handle->rootDir + "] mirror could not store " + relative + " and later changes: " +
                 *added.firstDropped + "; they are sent on, and the root is rescanned once files.db answers");
    if (!added.startWriter) return;
    asio::post(deps_.blockingExecutor, [weakSelf = weak_from_this(), handle, pool = deps_.blockingExecutor] {
        asio::co_spawn(asio::make_strand(pool), writeMirrorBehind(weakSelf, handle), asio::detached);
    });
}

// The root's writes in the order asked; one that does not answer is tried again after the
// pause (the runner refuses it at once while the earlier one is still stuck), the later ones held.
asio::awaitable<void> WatcherRegistry::writeMirrorBehind(std::weak_ptr<WatcherRegistry> registry, HandlePointer handle) {
    const auto pending = handle->pendingWrites;
    for (;;) {
        const auto write = pending->next();
        auto self = registry.lock();
        if (!self) co_return;
        if (!write) {
            if (const auto catchUp = pending->report()) self->reportCatchUp(handle, *catchUp);
            co_return;
        }
        if (co_await self->storeInMirror(handle, *write)) continue;
        const auto pause = self->deps_.timing.mirrorRetryDelay;
        self.reset();
        platform::Timer retry(co_await asio::this_coro::executor, mirrorRetryTimerName, pause);
        boost::system::error_code ignored;
        co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<bool> WatcherRegistry::storeInMirror(HandlePointer handle, PendingMirrorWrites::Write write) {
    const auto pending = handle->pendingWrites;
    try {
        co_await deps_.diskWork->run(mirrorStep(deps_.timing.mirrorWriteBound, false), [mirror = deps_.mirror, handle,
                                                                                        write] {
            writeRowsOf(*mirror, *handle, [&] {
                if (write.duringLoad || handle->loadBatchesUnstored.load() > 0)
                    handle->storedDuringLoad.insert(write.version.path);
                if (write.deletion)
                    mirror->markDeleted(handle->rootDir, write.version.path);
                else
                    mirror->upsert(write.version);
            });
        });
        pending->stored(write);
        co_return true;
    } catch (const host::DiskWorkError& error) {
        if (pending->unanswered(error.what()))
            plainLog("[Watch " + handle->rootDir + "] mirror write of " + write.version.path +
                     " did not answer: " + error.what() + "; changes are sent on and stored once it answers");
        co_return false;
    } catch (const std::exception& error) {
        plainLog("[Watch " + handle->rootDir + "] mirror write failed for " + write.version.path + ": " + error.what());
        pending->notStored(write, error.what());
        co_return true;
    }
}

// Said once per spell; what could not be stored is found again by a rescan, once the mirror
// stores anything at all (a mirror that refuses every write is not rescanned for ever).
void WatcherRegistry::reportCatchUp(const HandlePointer& handle, const PendingMirrorWrites::CatchUp& catchUp) {
    if (!isHandleActive(handle)) return;
    std::string line = "[Watch " + handle->rootDir + "] mirror caught up: " + std::to_string(catchUp.stored) +
                       " change(s) stored";
    if (catchUp.waited) line += " after files.db did not answer";
    if (catchUp.notStored > 0)
        line += "; " + std::to_string(catchUp.notStored) + " could not be stored (" + catchUp.firstNotStored +
                " first: " + catchUp.why + ")";
    const bool rescan = catchUp.notStored > 0 && catchUp.stored > 0;
    plainLog(line + (rescan ? "; rescanning" : ""));
    if (rescan) queueChanges(handle, ChangeWork{{}, Rescan::mirrorCatchUp});
}

}  // namespace tamzil::watchers
