// Opening a file below a root folder without following a symbolic link at any step.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::files {

// A file descriptor closed when it goes out of scope; -1 holds none.
class UniqueDescriptor {
public:
    explicit UniqueDescriptor(int fd = -1) : fd_(fd) {}
    ~UniqueDescriptor() { reset(); }
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_;
};

// Opens `relative` (a standardized path without "..") below the folder `root`
// with `flags`, never following a symbolic link at any component and never
// leaving the root; the root itself may be a link. Returns the descriptor
// (close-on-exec); it holds -1 with errno set on failure (ELOOP or ENOTDIR for
// a link on the way).
// Uses openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has
// it, else openBeneathStepwise.
UniqueDescriptor openBeneath(const std::string& root, std::string_view relative, int flags);

// The same, one component at a time with O_NOFOLLOW (kernels without openat2).
UniqueDescriptor openBeneathStepwise(const std::string& root, std::string_view relative, int flags);

}  // namespace tamzil::files
