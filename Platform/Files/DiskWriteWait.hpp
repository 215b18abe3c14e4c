// A caller's wait for one piece of a lane's work, raced against a named bound on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace tamzil::platform {

// Hand `report()` to the lane's post as the work's report, then await `within`: the work's
// end or its bound, whichever comes first, without a thread waiting for either. The lane
// may report after the caller has gone: the report then does nothing.
class DiskWriteWait {
public:
    DiskWriteWait();
    ~DiskWriteWait();
    DiskWriteWait(const DiskWriteWait&) = delete;
    DiskWriteWait& operator=(const DiskWriteWait&) = delete;

    std::function<void(std::exception_ptr)> report() const;
    // True once the work has ended (what it threw is thrown here); false when `bound` (a
    // `Timer` named timerName, a string literal) passed first. Await it once.
    boost::asio::awaitable<bool> within(std::chrono::milliseconds bound, const char* timerName);

    struct Slot;

private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace tamzil::platform
