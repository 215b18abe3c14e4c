// A mark a host process holds while it lives, named by its instance id, that only its own user can hold.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

namespace tamzil::platform {

// A file named by the instance id in the user's folder of marks, locked (an open file
// description lock) by the host of that id for the life of its process. The folder is
// "instances" of the user's own ~/.tamzil, the home the user database names rather than $HOME,
// so hosts of one user find one another's marks whatever home or environment each was started
// with; it is the user's, of mode 0700, and opened without following links, so no other user
// can hold a mark in it. The kernel lets the lock go when the process ends, however it ends, and
// no child keeps it past its exec (close-on-exec).
class HostInstanceMark {
public:
    static constexpr const char* folderName = "instances";

    // Takes the mark of the id in the user's folder; held() tells whether that worked (not when
    // another process holds it, the id is malformed or the folder is refused).
    explicit HostInstanceMark(const std::string& instanceId);
    // The same in "instances" of another support folder.
    HostInstanceMark(const std::string& instanceId, const std::filesystem::path& supportFolder);
    // The process that took the mark removes its file as it lets it go, so marks do not pile up.
    ~HostInstanceMark();
    HostInstanceMark(const HostInstanceMark&) = delete;
    HostInstanceMark& operator=(const HostInstanceMark&) = delete;

    bool held() const { return file_.get() >= 0; }

    // True when a live process holds the mark of this id. When the answer cannot be known (the
    // folder refused, a file there that cannot be read), the answer is true: taking a live host
    // for gone would end its work.
    static bool isHeld(const std::string& instanceId);
    static bool isHeld(const std::string& instanceId, const std::filesystem::path& supportFolder);

    // Removes the files of marks that no process holds (a killed host leaves its file), but
    // those of the ids kept: a service still names them, and a reconcile may yet claim it.
    static void removeLeftovers(const std::set<std::string>& kept);
    static void removeLeftovers(const std::set<std::string>& kept, const std::filesystem::path& supportFolder);

    // True when the folder of marks in the support folder can be used (made where missing).
    static bool folderUsable(const std::filesystem::path& supportFolder);

    // A plain token of letters, digits and "-", at most 64: no other id names a host's mark.
    static bool isInstanceId(const std::string& instanceId);
    // ~/.tamzil of the home the user database names for this user; empty when it names none.
    static std::filesystem::path usersSupportFolder();

private:
    UniqueDescriptor folder_;
    UniqueDescriptor file_;
    std::string name_;
    pid_t taker_ = 0;
};

}  // namespace tamzil::platform
