// The mount points of this process's view of the file system, to tell which disk a path is on: by its text, or by walking it on a disk-work thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamzil::platform {

// Told, before each system call a walk makes, the mount that call waits on; false stops the walk.
class MountCharge {
public:
    virtual bool beforeTouching(const std::string& mount) = 0;

protected:
    ~MountCharge() = default;
};

// The mount table as the kernel keeps it (`/proc/self/mountinfo`): reading it asks no file
// system anything, so a mount that stopped answering cannot hold the reader. `current`,
// `parse` and `mountOf` touch no disk and may run anywhere; `resolvedMountOf` looks at the
// path's components and runs only on a thread that may wait on a disk (a disk-work thread).
class MountPoints {
public:
    // The table read now; "/" alone when it cannot be read.
    static MountPoints current();
    // The table from the text of a mountinfo file.
    static MountPoints parse(std::string_view mountinfo);

    // The deepest mount point at or above an absolute, standardized path, by its text alone
    // (no link is followed); "/" for any other path. Exact for a path without links, as long as
    // the table is current.
    const std::string& mountOf(std::string_view path) const;

    // The mount the file of an absolute, standardized path is really in, links followed: the
    // mount of its real (link-free) path's text, or of the part of it that exists. A path
    // without links costs one look-up (`openat2` refusing links); one with links is walked a
    // component at a time. Before each system call, `charge` is told the mount it waits on,
    // so a call that hangs is charged to the disk that holds it; when `charge` says stop, the
    // mount last told is returned.
    std::string resolvedMountOf(const std::string& path, MountCharge& charge) const;

    const std::vector<std::string>& points() const { return points_; }

private:
    std::vector<std::string> points_{"/"};
};

}  // namespace tamzil::platform
