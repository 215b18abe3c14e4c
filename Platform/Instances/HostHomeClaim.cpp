// Opens a home's host lock file and takes the lock on it.
#include "Platform/Instances/HostHomeClaim.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>

namespace tamzil::platform {

HostHomeClaim::HostHomeClaim(std::filesystem::path file)
    : file_(std::move(file)),
      // O_NOFOLLOW: a link of that name is not the home's own file.
      descriptor_(::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (descriptor_.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file_.string());
}

bool HostHomeClaim::take() {
    if (held_) return true;
    int result = -1;
    do result = ::flock(descriptor_.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    held_ = result == 0;
    return held_;
}

}  // namespace tamzil::platform
