// The claim a host holds on the home it serves: an exclusive lock on one file in its ~/.tamzil.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <filesystem>

namespace tamzil::platform {

// The file `host.lock` in a home's support folder, kept open for the life of the process and
// locked (flock) once this host serves that home. Every host has its home's file open from its
// start, so the hosts of a home are the processes that hold that file open; the kernel drops
// the lock with the process. Descriptors are close-on-exec: no child carries the claim.
class HostHomeClaim {
public:
    static constexpr const char* fileName = "host.lock";

    // Opens (and creates, mode 0600) the file, whatever is found there: a file this user may not
    // write (left by a run as another user) is opened for reading, which is all that flock and the
    // others' comparison of the file need; a link of that name, or a file this user cannot open at
    // all, is replaced by a file of its own (what a link named is left alone), under the home
    // folder's lock so that hosts started at once keep one file. Throws std::system_error when
    // none of that works.
    explicit HostHomeClaim(std::filesystem::path file);

    // Takes the lock without waiting; false while another process holds it.
    bool take();
    bool held() const { return held_; }
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    UniqueDescriptor descriptor_;
    bool held_ = false;
};

}  // namespace tamzil::platform
