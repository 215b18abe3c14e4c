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

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// One read of the mirror at a time for the root, on its own connection within mirrorReadBound:
// while one is stuck, while files.db's reads are known stuck (the last of any root's did not
// answer, and the runner still has steps written off on its disk), while the writes held were
// dropped, or while the rows of the root's last watch are still to be removed, no version is
// known. A path a write is held for is left out. A disk whose writes alone are stuck still reads.
asio::awaitable<std::map<std::string, PendingMirrorWrites::Stored>> WatcherRegistry::storedVersions(
    HandlePointer handle, std::vector<std::string> relatives) {
    std::map<std::string, PendingMirrorWrites::Stored> known;
    const auto pending = handle->pendingWrites;
    std::erase_if(relatives, [&](const std::string& relative) {
        return pending->lookup(relative).known != PendingMirrorWrites::Known::no;
    });
    if (relatives.empty() || earlierRowsOwed(*handle)) co_return known;
    if (mirrorReadsStuck_.load() && deps_.diskWork->writtenOffOn(deps_.mirror->databasePath().string()) > 0) {
        // A disk known stuck: the change goes at once rather than wait out the bound.
        if (pending->readUnanswered())
            plainLog("[Watch " + handle->rootDir + "] mirror read for " + relatives.front() + " did not answer: " +
                     host::DiskWorkRunner::stuckDiskText(deps_.mirror->databasePath().filename().string()) +
                     "; changes are sent without the version they replace until it answers");
        co_return known;
    }
    if (!pending->beginRead()) co_return known;
    using Versions = std::vector<std::optional<files::FileMirror::Snapshot>>;
    const auto start = std::make_shared<std::atomic<StepStart>>(StepStart::waiting);
    const auto asked = std::make_shared<const std::vector<std::string>>(std::move(relatives));
    try {
        Versions versions = co_await deps_.diskWork->run(
            mirrorStep(deps_.timing.mirrorReadBound, true),
            [mirror = deps_.mirror, pending, start, rootDir = handle->rootDir, asked] {
                Versions found;
                auto expected = StepStart::waiting;
                if (!start->compare_exchange_strong(expected, StepStart::running)) return found;
                try {
                    for (const auto& relative : *asked) {
                        if (!found.empty() && !host::DiskWorkRunner::renewBound()) break;
                        auto record = mirror->record(rootDir, relative);
                        found.push_back(record ? std::optional(std::move(record->current)) : std::nullopt);
                    }
                } catch (...) {
                    pending->endRead();
                    throw;
                }
                pending->endRead();
                return found;
            });
        pending->readAnswered();
        mirrorReadsStuck_.store(false);
        for (std::size_t i = 0; i < versions.size() && i < asked->size(); ++i)
            known[(*asked)[i]] = PendingMirrorWrites::Stored{true, std::move(versions[i])};
    } catch (const std::exception& error) {
        auto expected = StepStart::waiting;
        if (start->compare_exchange_strong(expected, StepStart::abandoned)) pending->endRead();
        mirrorReadsStuck_.store(true);
        if (pending->readUnanswered())
            plainLog("[Watch " + handle->rootDir + "] mirror read for " + asked->front() + " did not answer: " +
                     error.what() + "; changes are sent without the version they replace until it answers");
    }
    co_return known;
}

asio::awaitable<PendingMirrorWrites::Stored> WatcherRegistry::storedVersion(HandlePointer handle, std::string relative) {
    const auto held = handle->pendingWrites->lookup(relative);
    if (held.known == PendingMirrorWrites::Known::held) co_return PendingMirrorWrites::Stored{true, held.stored};
    std::vector<std::string> one{relative};
    auto known = co_await storedVersions(std::move(handle), std::move(one));
    const auto found = known.find(relative);
    co_return found == known.end() ? PendingMirrorWrites::Stored{} : std::move(found->second);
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
        std::vector<PendingMirrorWrites::Write> writes = pending->nextBatch(mirrorWriteStepFiles);
        auto self = registry.lock();
        if (!self) co_return;
        if (writes.empty()) {
            if (const auto catchUp = pending->report()) self->reportCatchUp(handle, *catchUp);
            co_return;
        }
        if (co_await self->storeInMirror(handle, std::move(writes))) continue;
        const auto pause = self->deps_.timing.mirrorRetryDelay;
        self.reset();
        platform::Timer retry(co_await asio::this_coro::executor, mirrorRetryTimerName, pause);
        boost::system::error_code ignored;
        co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// On the step's thread: the writes in order, a run of changes (no deletion among them) in one
// transaction, each run or deletion within a bound of its own; a run the mirror refuses is written
// again one by one, so each write that fails is said with its own reason.
void WatcherRegistry::writeBatch(files::FileMirror& mirror, Handle& handle, MirrorWriteBatch& batch) {
    const std::vector<PendingMirrorWrites::Write>& writes = batch.writes;
    for (std::size_t begin = 0; begin < writes.size();) {
        if (begin > 0 && !host::DiskWorkRunner::renewBound()) return;
        {
            std::lock_guard lock(batch.mutex);
            if (batch.abandoned) return;
        }
        std::size_t end = begin + 1;
        if (!writes[begin].deletion)
            while (end < writes.size() && !writes[end].deletion) ++end;
        std::vector<std::pair<std::size_t, std::string>> failures;
        if (end - begin == 1 || !writeRun(mirror, handle, writes, begin, end))
            for (std::size_t i = begin; i < end; ++i)
                if (auto failure = writeOne(mirror, handle, writes[i]); !failure.empty()) failures.emplace_back(i, std::move(failure));
        std::lock_guard lock(batch.mutex);
        if (batch.abandoned) return;
        for (auto& failure : failures) batch.failures.push_back(std::move(failure));
        batch.done = end;
        begin = end;
    }
}

bool WatcherRegistry::writeRun(files::FileMirror& mirror, Handle& handle,
                               const std::vector<PendingMirrorWrites::Write>& writes, std::size_t begin, std::size_t end) {
    std::vector<files::FileMirror::Snapshot> versions;
    for (std::size_t i = begin; i < end; ++i) versions.push_back(writes[i].version);
    try {
        writeRowsOf(mirror, handle, [&] {
            for (std::size_t i = begin; i < end; ++i) noteDuringLoad(handle, writes[i]);
            mirror.upsertBatch(versions);
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Empty when stored, else why not.
std::string WatcherRegistry::writeOne(files::FileMirror& mirror, Handle& handle, const PendingMirrorWrites::Write& write) {
    try {
        writeRowsOf(mirror, handle, [&] {
            noteDuringLoad(handle, write);
            if (write.deletion)
                mirror.markDeleted(handle.rootDir, write.version.path);
            else
                mirror.upsert(write.version);
        });
        return {};
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The first load leaves a path the change handling stored meanwhile.
void WatcherRegistry::noteDuringLoad(Handle& handle, const PendingMirrorWrites::Write& write) {
    if (write.duringLoad || handle.loadBatchesUnstored.load() > 0) handle.storedDuringLoad.insert(write.version.path);
}

asio::awaitable<bool> WatcherRegistry::storeInMirror(HandlePointer handle, std::vector<PendingMirrorWrites::Write> writes) {
    const auto pending = handle->pendingWrites;
    const auto batch = std::make_shared<MirrorWriteBatch>();
    batch->writes = std::move(writes);
    std::string unansweredWhy;
    try {
        co_await deps_.diskWork->run(mirrorStep(deps_.timing.mirrorWriteBound, false),
                                     [mirror = deps_.mirror, handle, batch] { writeBatch(*mirror, *handle, *batch); });
    } catch (const host::DiskWorkError& error) {
        unansweredWhy = error.what();
    } catch (const std::exception& error) {
        // Refused without running: each write not done fails as its own write would.
        std::lock_guard lock(batch->mutex);
        for (std::size_t i = batch->done; i < batch->writes.size(); ++i) batch->failures.emplace_back(i, error.what());
        batch->done = batch->writes.size();
    }
    std::lock_guard lock(batch->mutex);
    batch->abandoned = true;
    auto failure = batch->failures.begin();
    for (std::size_t i = 0; i < batch->done; ++i) {
        const PendingMirrorWrites::Write& write = batch->writes[i];
        if (failure != batch->failures.end() && failure->first == i) {
            plainLog("[Watch " + handle->rootDir + "] mirror write failed for " + write.version.path + ": " + failure->second);
            pending->notStored(write, failure->second);
            ++failure;
        } else {
            pending->stored(write);
        }
    }
    if (unansweredWhy.empty()) co_return true;
    if (pending->unanswered(unansweredWhy))
        plainLog("[Watch " + handle->rootDir + "] mirror write of " +
                 batch->writes[std::min(batch->done, batch->writes.size() - 1)].version.path +
                 " did not answer: " + unansweredWhy + "; changes are sent on and stored once it answers");
    co_return false;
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
