// openBeneath: openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or O_NOFOLLOW at each step.
#include "Tamzil_Host/Files/BeneathRoot.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tamzil::files {

namespace {

int openRoot(const std::string& root) { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

std::atomic<bool> kernelLacksOpenat2{false};

}  // namespace

UniqueDescriptor openBeneath(const std::string& root, std::string_view relative, int flags) {
    if (kernelLacksOpenat2.load(std::memory_order_relaxed)) return openBeneathStepwise(root, relative, flags);
    UniqueDescriptor rootFd(openRoot(root));
    if (rootFd.get() < 0) return rootFd;
    const std::string name(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, rootFd.get(), name.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueDescriptor(static_cast<int>(fd));
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno != ENOSYS) return UniqueDescriptor();
        kernelLacksOpenat2.store(true, std::memory_order_relaxed);
        return openBeneathStepwise(root, relative, flags);
    }
}

UniqueDescriptor openBeneathStepwise(const std::string& root, std::string_view relative, int flags) {
    UniqueDescriptor folder(openRoot(root));
    if (folder.get() < 0) return folder;
    std::size_t start = 0;
    for (;;) {
        const auto slash = relative.find('/', start);
        const std::string part(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (part.empty() || part == "." || part == "..") {
            errno = EXDEV;  // what RESOLVE_BENEATH answers for a step out
            return UniqueDescriptor();
        }
        if (slash == std::string_view::npos)
            return UniqueDescriptor(::openat(folder.get(), part.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
        // A link where a folder should be fails here (ENOTDIR).
        const int next = ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return UniqueDescriptor();
        folder.reset(next);
        start = slash + 1;
    }
}

}  // namespace tamzil::files
