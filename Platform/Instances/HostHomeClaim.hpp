// The claim a host holds on the home it serves: an exclusive lock on one file in its ~/.tamzil, or the user's mark of that home.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"
#include "Platform/Instances/HostInstanceMark.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tamzil::platform {

// The file `host.lock` in a home's support folder, kept open for the life of the process and
// locked (flock) once this host serves that home. Every host has its home's file open from its
// start, so the hosts of a home are the processes that hold that file open; the kernel drops
// the lock with the process. Descriptors are close-on-exec: no child carries the claim.
//
// Any process that can open the file can hold its lock. Where one that is no host holds it, a
// host serves under the home's mark instead: a `HostInstanceMark` in the user's own folder of
// marks, named by the home's state folder (its device and inode, which every path to it shares:
// a link, a bind mount, one export mounted in two places), that only this user's processes can
// hold. A host holding either one serves the home; the next host finds it through either and
// ends it. The mark stays the home's when the lock file is removed or replaced, and a host
// still holding a former lock file of the folder is found by the folder that file was in.
class HostHomeClaim {
public:
    static constexpr const char* fileName = "host.lock";
    // How the names of homes' marks begin, beside the hosts' instance marks in the same folder.
    static constexpr const char* markPrefix = "home-";

    // Opens (and creates, mode 0600) the file, whatever is found there: a file this user may not
    // write (left by a run as another user) is opened for reading, which is all that flock and the
    // others' comparison of the file need; a link of that name, or a file this user cannot open at
    // all, is replaced by a file of its own (what a link named is left alone), under the home
    // folder's lock so that hosts started at once keep one file. Throws std::system_error when
    // none of that works. The home's mark lies in "instances" of `marksSupportFolder`.
    explicit HostHomeClaim(std::filesystem::path file,
                           std::filesystem::path marksSupportFolder = HostInstanceMark::usersSupportFolder());
    ~HostHomeClaim();
    HostHomeClaim(const HostHomeClaim&) = delete;
    HostHomeClaim& operator=(const HostHomeClaim&) = delete;

    // Takes the lock without waiting; false while another process holds it.
    bool take();
    bool held() const { return held_; }
    const std::filesystem::path& file() const { return file_; }

    // Takes the home's mark without waiting; false while another process holds it.
    bool takeMark();
    bool holdsMark() const { return mark_ != nullptr; }
    // True when the home's mark can be held at all: the user's folder of marks can be used.
    bool marksUsable() const;
    // Where the home's mark lies, held or not.
    std::filesystem::path markFile() const;
    // The real path of the folder that holds the lock file; empty when it cannot be resolved.
    static std::filesystem::path homeFolderOf(const std::filesystem::path& file);
    // The home's identity, which names its mark: the device and inode of the folder that holds
    // the lock file, its real path only where those cannot be read; empty when neither can.
    static std::string homeIdentityOf(const std::filesystem::path& file);

private:
    std::filesystem::path file_;
    std::filesystem::path marksSupportFolder_;
    UniqueDescriptor descriptor_;
    std::string markName_;
    std::unique_ptr<HostInstanceMark> mark_;
    bool held_ = false;
};

}  // namespace tamzil::platform
