// WatcherRegistry: a torn-down root's rows leave files.db behind its teardown, ahead of any later watch's writes of that root.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace tamzil::watchers {

namespace asio = boost::asio;

bool WatcherRegistry::earlierRowsOwed(const Handle& handle) {
    return handle.rows->removedThrough.load() < handle.removalsBefore;
}

// One removal stands for every one asked before it: the rows it removes are all the root's.
void WatcherRegistry::removeOwedRows(files::FileMirror& mirror, RootRows& rows, const std::string& rootDir,
                                     std::uint64_t through) {
    if (rows.removedThrough.load() >= through) return;
    mirror.deleteRoot(rootDir);
    rows.removedThrough.store(through);
}

void WatcherRegistry::writeRowsOf(files::FileMirror& mirror, Handle& handle, const std::function<void()>& write) {
    std::lock_guard writes(handle.rows->writes);
    if (handle.pendingWrites->ended()) return;  // torn down: its rows go and must stay gone
    removeOwedRows(mirror, *handle.rows, handle.rootDir, handle.removalsBefore);
    write();
}

asio::awaitable<void> WatcherRegistry::removeRowsBehind(std::weak_ptr<WatcherRegistry> registry,
                                                        std::shared_ptr<RootRows> rows, std::string rootDir,
                                                        std::uint64_t removal) {
    bool said = false;
    for (;;) {
        auto self = registry.lock();
        if (!self) co_return;
        if (co_await self->removeRows(rows, rootDir, removal, &said)) co_return;
        const auto pause = self->deps_.timing.mirrorRetryDelay;
        self.reset();
        platform::Timer retry(co_await asio::this_coro::executor, mirrorRetryTimerName, pause);
        boost::system::error_code ignored;
        co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// False when files.db did not answer within the write bound: the removal is tried again. A step
// written off at its bound still removes the rows if the disk lets it go before a later try, and
// then the tries find nothing left to do; a later handle's write has done it too if it came first.
asio::awaitable<bool> WatcherRegistry::removeRows(std::shared_ptr<RootRows> rows, std::string rootDir,
                                                  std::uint64_t removal, bool* said) {
    host::DiskStep step = mirrorStep(deps_.timing.mirrorWriteBound, false);
    auto work = [mirror = deps_.mirror, rows, rootDir, removal] {
        std::lock_guard writes(rows->writes);
        removeOwedRows(*mirror, *rows, rootDir, removal);
    };
    try {
        co_await deps_.diskWork->run(std::move(step), std::move(work));
        if (*said) plainLog("[Watch " + rootDir + "] mirror rows of the unwatched root removed once files.db answered");
        co_return true;
    } catch (const host::DiskWorkError& error) {
        if (!*said)
            plainLog("[Watch " + rootDir + "] mirror rows of the unwatched root not removed yet: " + error.what() +
                     "; removed once files.db answers");
        *said = true;
        co_return false;
    } catch (const std::exception& error) {
        log("error", watcherCategory, "mirror rows of an unwatched root not deleted",
            {{"root", rootDir}, {"error", error.what()}});
        co_return true;
    }
}

}  // namespace tamzil::watchers
