// The mount points of this process's view of the file system, to tell which disk a path is on without touching it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamzil::platform {

// The mount table as the kernel keeps it (`/proc/self/mountinfo`): reading it asks no file
// system anything, so a mount that stopped answering cannot hold the reader.
class MountPoints {
public:
    // The table read now; "/" alone when it cannot be read.
    static MountPoints current();
    // The table from the text of a mountinfo file.
    static MountPoints parse(std::string_view mountinfo);

    // The deepest mount point at or above an absolute, standardized path, by its text alone
    // (no link is followed); "/" for any other path.
    std::string mountOf(std::string_view path) const;

    const std::vector<std::string>& points() const { return points_; }

private:
    std::vector<std::string> points_;
};

}  // namespace tamzil::platform
