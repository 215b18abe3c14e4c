// A short lock on a home's support folder, under which the hosts of that home make a file they share.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>

namespace tamzil::platform {

// An exclusive flock on the folder itself, waited for and held until destroyed. A host holds it
// only for one such step (its device id made, a host lock file put in place of a link), so hosts
// started at once make the file once. A folder that cannot be opened or locked gives a lock not
// held: the step then runs as it would alone.
class HomeFolderLock {
public:
    explicit HomeFolderLock(const std::filesystem::path& folder)
        : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_.get() < 0) return;
        int result = -1;
        do result = ::flock(descriptor_.get(), LOCK_EX);
        while (result != 0 && errno == EINTR);
        held_ = result == 0;
    }
    bool held() const { return held_; }

private:
    UniqueDescriptor descriptor_;
    bool held_ = false;
};

}  // namespace tamzil::platform
