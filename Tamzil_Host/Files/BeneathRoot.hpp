// Opening a file below a root folder without following a symbolic link at any step.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <string>
#include <string_view>

namespace tamzil::files {

using platform::UniqueDescriptor;

// Opens `relative` (a standardized path without "..") below the folder `root`
// with `flags`, never following a symbolic link at any component and never
// leaving the root; the root itself may be a link. Returns the descriptor
// (close-on-exec); it holds -1 with errno set on failure (ELOOP or ENOTDIR for
// a link on the way).
// Uses openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has
// it, else openBeneathStepwise.
UniqueDescriptor openBeneath(const std::string& root, std::string_view relative, int flags);

// The root folder as an O_PATH descriptor (a link at the root itself is followed); -1 with
// errno set on failure.
UniqueDescriptor openRootFolder(const std::string& root);

// The same below an already open root folder (an O_PATH descriptor will do), which stays open:
// for many files under one root.
UniqueDescriptor openBeneath(int rootFolder, std::string_view relative, int flags);

// The same, one component at a time with O_NOFOLLOW (kernels without openat2).
UniqueDescriptor openBeneathStepwise(const std::string& root, std::string_view relative, int flags);

}  // namespace tamzil::files
