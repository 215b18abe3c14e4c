// Takes a home support folder's lock, waiting for it up to a limit on the timer clock.
#include "Platform/Instances/HomeFolderLock.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace tamzil::platform {

namespace {

// 0 when taken, else the errno of the last try.
int tryLock(int descriptor) {
    int result = -1;
    do result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

HomeFolderLock::HomeFolderLock(const std::filesystem::path& folder, std::chrono::milliseconds limit)
    : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (descriptor_.get() < 0) return;
    int error = tryLock(descriptor_.get());
    if (error == EWOULDBLOCK) {
        // The step it guards is short: looked at again now and then rather than waited for in
        // the kernel, so that a holder that keeps it cannot hold the launch past the limit.
        const auto deadline = TimerClock::now() + limit;
        TimerClock::noteWait(waitName, deadline);
        while (error == EWOULDBLOCK && TimerClock::now() < deadline) {
            std::this_thread::sleep_for(retryInterval);
            error = tryLock(descriptor_.get());
        }
        timedOut_ = error == EWOULDBLOCK;
    }
    held_ = error == 0;
}

}  // namespace tamzil::platform
