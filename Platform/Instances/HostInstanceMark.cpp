// Takes and asks after the locked files that mark live host instances, in the user's folder of marks.
#include "Platform/Instances/HostInstanceMark.hpp"

#include "Platform/Files/DirectoryStream.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamzil::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t longestInstanceId = 64;
// Each attempt follows one change another process made meanwhile (a folder made or a file removed).
constexpr int openAttempts = 4;

// The support folder, made (0700) when missing. Its owner must be this user or root and no one
// else may write in it, or another user could put a folder of theirs in place of the marks'; a
// group or other write bit on this user's own folder is taken away.
UniqueDescriptor openSupportFolder(const fs::path& path) {
    if (path.empty()) return UniqueDescriptor();
    UniqueDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 && errno == ENOENT) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return UniqueDescriptor();
        folder.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat facts {};
    if (folder.get() < 0 || ::fstat(folder.get(), &facts) != 0) return UniqueDescriptor();
    const uid_t user = ::geteuid();
    if (facts.st_uid != user && facts.st_uid != 0) return UniqueDescriptor();
    if ((facts.st_mode & (S_IWGRP | S_IWOTH)) == 0) return folder;
    if (facts.st_uid != user || ::fchmod(folder.get(), facts.st_mode & 07755) != 0) return UniqueDescriptor();
    return folder;
}

UniqueDescriptor checkedMarksFolder(UniqueDescriptor folder) {
    struct stat facts {};
    if (::fstat(folder.get(), &facts) != 0 || facts.st_uid != ::geteuid()) return UniqueDescriptor();
    if ((facts.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return UniqueDescriptor();
    return folder;
}

bool isLink(int folder, const char* name) {
    struct stat facts {};
    return ::fstatat(folder, name, &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(facts.st_mode);
}

// The marks' folder in the support folder: made when missing, a link there replaced by a folder
// (what it pointed to left alone), a mode other than 0700 set back; refused (an invalid
// descriptor) when it is not a folder or not this user's.
UniqueDescriptor openMarksFolder(const fs::path& supportFolder) {
    const auto support = openSupportFolder(supportFolder);
    if (support.get() < 0) return UniqueDescriptor();
    const char* name = HostInstanceMark::folderName;
    for (int attempt = 0; attempt < openAttempts; ++attempt) {
        UniqueDescriptor folder(::openat(support.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() >= 0) return checkedMarksFolder(std::move(folder));
        if (errno == ENOENT) {
            if (::mkdirat(support.get(), name, 0700) != 0 && errno != EEXIST) break;
        } else if ((errno == ELOOP || errno == ENOTDIR) && isLink(support.get(), name)) {
            if (::unlinkat(support.get(), name, 0) != 0 && errno != ENOENT) break;
        } else {
            break;
        }
    }
    return UniqueDescriptor();
}

bool isRegularFile(int file) {
    struct stat facts {};
    return ::fstat(file, &facts) == 0 && S_ISREG(facts.st_mode);
}

bool namesThisFile(int folder, const std::string& name, int file) {
    struct stat named {}, opened {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The id's file, opened and locked: a file whose lock another holds marks a live host; one no
// longer named there after the lock was taken was let go by its holder, who removes it first.
UniqueDescriptor lockedMarkFile(int folder, const std::string& id) {
    for (int attempt = 0; attempt < openAttempts; ++attempt) {
        UniqueDescriptor file(::openat(folder, id.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (file.get() < 0 || !isRegularFile(file.get())) break;
        auto lock = wholeFile(F_WRLCK);
        if (::fcntl(file.get(), F_OFD_SETLK, &lock) != 0) break;
        if (namesThisFile(folder, id, file.get())) return file;
    }
    return UniqueDescriptor();
}

// Every name in the folder, read through a descriptor of its own.
std::vector<std::string> namesIn(int folder) {
    std::vector<std::string> names;
    DirectoryStream listing(folder, ".");
    while (const dirent* entry = listing.next()) names.emplace_back(entry->d_name);
    return names;
}

// Taken as a host takes its mark, so that a file a host holds, or is about to hold, stays.
void removeUnheldFile(int folder, const std::string& name) {
    const UniqueDescriptor file(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0 || !isRegularFile(file.get())) return;
    auto lock = wholeFile(F_WRLCK);
    if (::fcntl(file.get(), F_OFD_SETLK, &lock) == 0 && namesThisFile(folder, name, file.get())) ::unlinkat(folder, name.c_str(), 0);
}

fs::path supportFolderOfUser(uid_t user) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(std::max(suggested, 16384L)));
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return fs::path(found->pw_dir) / ".tamzil";
}

}  // namespace

HostInstanceMark::HostInstanceMark(const std::string& instanceId) : HostInstanceMark(instanceId, usersSupportFolder()) {}

HostInstanceMark::HostInstanceMark(const std::string& instanceId, const fs::path& supportFolder) {
    if (!isInstanceId(instanceId)) return;
    folder_ = openMarksFolder(supportFolder);
    if (folder_.get() >= 0) file_ = lockedMarkFile(folder_.get(), instanceId);
    if (!held()) {
        folder_.reset();
        return;
    }
    name_ = instanceId;
    taker_ = ::getpid();
}

HostInstanceMark::~HostInstanceMark() {
    // A forked child that ends through exit() runs this too: only the taker removes the file.
    if (held() && ::getpid() == taker_ && namesThisFile(folder_.get(), name_, file_.get()))
        ::unlinkat(folder_.get(), name_.c_str(), 0);
}

bool HostInstanceMark::isHeld(const std::string& instanceId) { return isHeld(instanceId, usersSupportFolder()); }

bool HostInstanceMark::isHeld(const std::string& instanceId, const fs::path& supportFolder) {
    if (!isInstanceId(instanceId)) return false;
    const auto folder = openMarksFolder(supportFolder);
    if (folder.get() < 0) return true;
    const UniqueDescriptor file(::openat(folder.get(), instanceId.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return errno != ENOENT;
    // Asked without taking the lock, so that asking never stands in the way of a host taking it.
    auto lock = wholeFile(F_WRLCK);
    if (::fcntl(file.get(), F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
}

void HostInstanceMark::removeLeftovers(const std::set<std::string>& kept) { removeLeftovers(kept, usersSupportFolder()); }

void HostInstanceMark::removeLeftovers(const std::set<std::string>& kept, const fs::path& supportFolder) {
    const auto folder = openMarksFolder(supportFolder);
    if (folder.get() < 0) return;
    for (const auto& name : namesIn(folder.get()))
        if (isInstanceId(name) && kept.count(name) == 0) removeUnheldFile(folder.get(), name);
}

bool HostInstanceMark::folderUsable(const fs::path& supportFolder) { return openMarksFolder(supportFolder).get() >= 0; }

bool HostInstanceMark::isInstanceId(const std::string& id) {
    return !id.empty() && id.size() <= longestInstanceId && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

fs::path HostInstanceMark::usersSupportFolder() {
    // The user database may be a network service: asked once.
    static const fs::path folder = supportFolderOfUser(::geteuid());
    return folder;
}

}  // namespace tamzil::platform
