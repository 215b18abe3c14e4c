// Takes the calling thread's right to pass over file permissions, so that a test run as root meets them.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace tamzil::testing {

// For its life, the calling thread alone (capabilities belong to a thread) reads and
// searches only what a folder's permissions allow it; the right comes back at its end.
class WithoutFileOverrides {
public:
    WithoutFileOverrides() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset failed");
    }
    ~WithoutFileOverrides() { ::syscall(SYS_capset, &header_, saved_); }
    WithoutFileOverrides(const WithoutFileOverrides&) = delete;
    WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

}  // namespace tamzil::testing
