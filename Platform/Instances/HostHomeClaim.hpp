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

    // Opens (and creates, mode 0600) the file; throws std::system_error when it cannot.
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
