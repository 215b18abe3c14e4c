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

std::atomic<bool> kernelLacksOpenat2{false};

// One component at a time from `start`, which stays open.
UniqueDescriptor openStepwiseFrom(int start, std::string_view relative, int flags) {
    UniqueDescriptor owned;
    int folder = start;
    std::size_t first = 0;
    for (;;) {
        const auto slash = relative.find('/', first);
        const std::string part(relative.substr(first, slash == std::string_view::npos ? std::string_view::npos : slash - first));
        if (part.empty() || part == "." || part == "..") {
            errno = EXDEV;  // what RESOLVE_BENEATH answers for a step out
            return UniqueDescriptor();
        }
        if (slash == std::string_view::npos) return UniqueDescriptor(::openat(folder, part.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
        // A link where a folder should be fails here (ENOTDIR).
        const int next = ::openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return UniqueDescriptor();
        owned.reset(next);
        folder = next;
        first = slash + 1;
    }
}

}  // namespace

UniqueDescriptor openRootFolder(const std::string& root) {
    return UniqueDescriptor(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueDescriptor openBeneath(const std::string& root, std::string_view relative, int flags) {
    const UniqueDescriptor rootFd = openRootFolder(root);
    if (rootFd.get() < 0) return UniqueDescriptor();
    return openBeneath(rootFd.get(), relative, flags);
}

UniqueDescriptor openBeneath(int rootFolder, std::string_view relative, int flags) {
    if (kernelLacksOpenat2.load(std::memory_order_relaxed)) return openStepwiseFrom(rootFolder, relative, flags);
    const std::string name(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, rootFolder, name.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueDescriptor(static_cast<int>(fd));
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno != ENOSYS) return UniqueDescriptor();
        kernelLacksOpenat2.store(true, std::memory_order_relaxed);
        return openStepwiseFrom(rootFolder, relative, flags);
    }
}

UniqueDescriptor openBeneathStepwise(const std::string& root, std::string_view relative, int flags) {
    const UniqueDescriptor folder = openRootFolder(root);
    if (folder.get() < 0) return UniqueDescriptor();
    return openStepwiseFrom(folder.get(), relative, flags);
}

}  // namespace tamzil::files
