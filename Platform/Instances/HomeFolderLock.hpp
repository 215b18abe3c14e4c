// A short lock on a home's support folder, under which the hosts of that home make a file they share.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <chrono>
#include <filesystem>

namespace tamzil::platform {

// An exclusive flock on the folder itself, waited for up to a limit and held until destroyed (a
// wait given up on lets the lock go as soon as the kernel hands it over). A host holds it only
// for one such step (its device id made, a host lock file put in place of a link), so hosts
// started at once make the file once. A folder that cannot be opened or locked, or one whose
// lock another process holds past the limit, gives a lock not held: the step then runs as it
// would alone.
class HomeFolderLock {
public:
    static constexpr std::chrono::milliseconds waitLimit{5000};
    // The wait on the timer clock, for a test that holds it.
    static constexpr const char* waitName = "home folder lock";
    // How often the timer clock is read while the kernel waits for the lock.
    static constexpr std::chrono::milliseconds recheckInterval{10};

    explicit HomeFolderLock(const std::filesystem::path& folder, std::chrono::milliseconds limit = waitLimit);
    bool held() const { return held_; }
    // Another process held the lock for the whole limit.
    bool timedOut() const { return timedOut_; }

private:
    UniqueDescriptor descriptor_;
    bool held_ = false;
    bool timedOut_ = false;
};

}  // namespace tamzil::platform
