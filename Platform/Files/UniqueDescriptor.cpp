#include "Platform/Files/UniqueDescriptor.hpp"

#include <unistd.h>

namespace tamzil::platform {

void UniqueDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace tamzil::platform
