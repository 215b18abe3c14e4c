// Opens a home's host lock file, whatever lies at its name, and takes the lock on it or the home's mark.
#include "Platform/Instances/HostHomeClaim.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Instances/HomeFolderLock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace tamzil::platform {

namespace {

// O_NOFOLLOW: a link of that name is not the home's own file. O_NONBLOCK: a FIFO put there
// must not hold the launch in its open.
constexpr int claimFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool refusesWriting(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The file opened for writing, created when missing, else for reading where writing is refused;
// -1 with errno when neither opens.
int openClaimFile(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | claimFlags, 0600);
    if (descriptor >= 0 || !refusesWriting(errno)) return descriptor;
    return ::open(file.c_str(), O_RDONLY | claimFlags);
}

// What may be put aside for a file of this host's own: a link (ELOOP under O_NOFOLLOW), or a
// file this user can neither write nor read, which no host of this user can hold open either.
bool replaceable(int error) { return error == ELOOP || error == EACCES || error == EPERM; }

int replaceAndOpen(const std::filesystem::path& file) {
    const HomeFolderLock folder(file.parent_path());
    // Another host may have put its file in place while this one waited.
    int descriptor = openClaimFile(file);
    if (descriptor >= 0 || !replaceable(errno)) return descriptor;
    // unlink takes the name only: what a link named, or another name of the file, stays as it is.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | claimFlags, 0600);
}

// The home's mark is named by the home's state folder, which stays whatever happens to the lock
// file in it (removed by a clean-up, replaced from a backup): by what every path to that folder
// shares, so every host of the home finds the same mark however it reached the home.
std::string markNameOf(const std::filesystem::path& file) {
    const auto identity = HostHomeClaim::homeIdentityOf(file);
    if (identity.empty()) return {};
    constexpr std::size_t nameDigits = 32;
    return HostHomeClaim::markPrefix + hexLower(sha256(identity)).substr(0, nameDigits);
}

}  // namespace

HostHomeClaim::HostHomeClaim(std::filesystem::path file, std::filesystem::path marksSupportFolder)
    : file_(std::move(file)), marksSupportFolder_(std::move(marksSupportFolder)) {
    int descriptor = openClaimFile(file_);
    if (descriptor < 0 && replaceable(errno)) descriptor = replaceAndOpen(file_);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file_.string());
    descriptor_.reset(descriptor);
    markName_ = markNameOf(file_);
}

std::filesystem::path HostHomeClaim::homeFolderOf(const std::filesystem::path& file) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) return {};
    std::filesystem::path resolved(real);
    std::free(real);
    return resolved;
}

std::string HostHomeClaim::homeIdentityOf(const std::filesystem::path& file) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    struct stat facts {};
    if (::stat(folder.c_str(), &facts) == 0) {
        char identity[96];
        std::snprintf(identity, sizeof identity, "device %u:%u inode %llu", major(facts.st_dev), minor(facts.st_dev),
                      static_cast<unsigned long long>(facts.st_ino));
        return identity;
    }
    const auto real = homeFolderOf(file);
    return real.empty() ? std::string() : "path " + real.string();
}

HostHomeClaim::~HostHomeClaim() = default;

bool HostHomeClaim::take() {
    if (held_) return true;
    int result = -1;
    do result = ::flock(descriptor_.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    held_ = result == 0;
    return held_;
}

bool HostHomeClaim::takeMark() {
    if (mark_) return true;
    auto mark = std::make_unique<HostInstanceMark>(markName_, marksSupportFolder_);
    if (!mark->held()) return false;
    mark_ = std::move(mark);
    return true;
}

bool HostHomeClaim::marksUsable() const {
    return !markName_.empty() && HostInstanceMark::folderUsable(marksSupportFolder_);
}

std::filesystem::path HostHomeClaim::markFile() const {
    if (markName_.empty() || marksSupportFolder_.empty()) return {};
    return marksSupportFolder_ / HostInstanceMark::folderName / markName_;
}

}  // namespace tamzil::platform
