// Takes a home support folder's lock, waiting for it up to a limit on the timer clock.
#include "Platform/Instances/HomeFolderLock.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace tamzil::platform {

namespace {

int lockFolder(int descriptor, int how) {
    int result = -1;
    do result = ::flock(descriptor, how);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// The kernel's wait for the lock, on a thread of its own through a copy of the descriptor (the
// same open folder, so the same lock). A wait given up on lets the lock go at once if it comes.
struct KernelWait {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool givenUp = false;
    int error = 0;
};

void waitInKernel(const std::shared_ptr<KernelWait>& wait, int copy) {
    const int error = lockFolder(copy, LOCK_EX);
    {
        std::lock_guard guard(wait->lock);
        if (wait->givenUp && error == 0) lockFolder(copy, LOCK_UN);
        wait->done = true;
        wait->error = error;
    }
    wait->changed.notify_all();
    ::close(copy);
}

}  // namespace

HomeFolderLock::HomeFolderLock(const std::filesystem::path& folder, std::chrono::milliseconds limit)
    : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (descriptor_.get() < 0) return;
    int error = lockFolder(descriptor_.get(), LOCK_EX | LOCK_NB);
    const int copy = error == EWOULDBLOCK ? ::fcntl(descriptor_.get(), F_DUPFD_CLOEXEC, 0) : -1;
    if (copy >= 0) {
        auto wait = std::make_shared<KernelWait>();
        try {
            std::thread(waitInKernel, wait, copy).detach();
        } catch (const std::system_error&) {
            ::close(copy);
            return;
        }
        const auto deadline = TimerClock::now() + limit;
        TimerClock::noteWait(waitName, deadline);
        std::unique_lock guard(wait->lock);
        // The timer clock is read now and then, as a test may hold it.
        while (!wait->done && TimerClock::now() < deadline) wait->changed.wait_for(guard, recheckInterval);
        wait->givenUp = !wait->done;
        timedOut_ = wait->givenUp;
        error = wait->done ? wait->error : EWOULDBLOCK;
    }
    held_ = error == 0;
}

}  // namespace tamzil::platform
