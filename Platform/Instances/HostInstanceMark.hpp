// A name the kernel keeps for a host process while it lives, named by its instance id.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <string>

namespace tamzil::platform {

// The abstract Unix socket name "tamzil-host-instance/<id>", bound by the host of that instance
// id for the life of its process. The kernel frees the name when the process ends, however it
// ends, and no child inherits it (close-on-exec), so a service the host started does not keep
// it. No file is involved: the name is the same whatever home, temporary folder or environment
// the asking process has.
class HostInstanceMark {
public:
    // Binds the name; held() tells whether that worked.
    explicit HostInstanceMark(const std::string& instanceId);
    bool held() const { return socket_.get() >= 0; }

    // True when a live process holds the mark of this id. An id that is not a plain token of
    // letters, digits and "-" (at most 64) is no host's. When the kernel will not answer, the
    // answer is true: taking a live host for gone would end its work.
    static bool isHeld(const std::string& instanceId);

private:
    UniqueDescriptor socket_;
};

}  // namespace tamzil::platform
