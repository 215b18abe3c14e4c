// Bounded reads of regular files from a workspace.
#include "Platform/Files/WorkspaceFileReader.hpp"

#include "Platform/Files/UniqueDescriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tamzil::platform {

namespace {

[[noreturn]] void throwReadError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused once opened.
UniqueDescriptor openWithoutWaiting(const std::string& path, WorkspaceFileReader::Links links) {
    const int noFollow = links == WorkspaceFileReader::Links::refuse ? O_NOFOLLOW : 0;
    UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noFollow));
    if (file.get() < 0) throwReadError("open " + path);
    return file;
}

}  // namespace

WorkspaceFileReader::Contents WorkspaceFileReader::read(const std::string& path, std::size_t maxBytes, Links links) {
    const UniqueDescriptor file = openWithoutWaiting(path, links);
    return readOpened(file.get(), path, maxBytes);
}

WorkspaceFileReader::Opened WorkspaceFileReader::open(const std::string& path, std::uint64_t maxBytes, Links links) {
    UniqueDescriptor file = openWithoutWaiting(path, links);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throwReadError("stat " + path);
    if (!S_ISREG(info.st_mode)) throw NotRegularFile(path);
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes) throw TooLarge(path, info.st_size);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    return Opened(std::move(file), path, info, size > 0 ? size : maxBytes);
}

std::size_t WorkspaceFileReader::Opened::readSome(char* into, std::size_t count) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_));
    if (wanted == 0) return 0;
    for (;;) {
        const ssize_t n = ::read(file_.get(), into, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwReadError("read " + path_);
        left_ = n == 0 ? 0 : left_ - static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

WorkspaceFileReader::Contents WorkspaceFileReader::readOpened(int fd, const std::string& path, std::size_t maxBytes) {
    Contents contents;
    if (::fstat(fd, &contents.info) != 0) throwReadError("stat " + path);
    if (!S_ISREG(contents.info.st_mode)) throw NotRegularFile(path);
    if (contents.info.st_size < 0 || static_cast<std::uint64_t>(contents.info.st_size) > maxBytes)
        throw TooLarge(path, contents.info.st_size);
    // The file is read as fstat sized it: no call goes on a last read that finds the end, and
    // bytes added meanwhile wait for the next read. A size of 0 says nothing (procfs): such a
    // file is read to its end, where one byte past the cap tells one too large.
    const auto size = static_cast<std::size_t>(contents.info.st_size);
    const std::size_t ceiling = size > 0 ? size : (maxBytes == unlimited ? unlimited : maxBytes + 1);
    contents.bytes.resize(std::min(size + 1, ceiling));
    std::size_t filled = 0;
    while (filled < ceiling) {
        if (filled == contents.bytes.size()) contents.bytes.resize(std::min(filled + 65'536, ceiling));
        const ssize_t n = ::read(fd, contents.bytes.data() + filled, contents.bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwReadError("read " + path);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) throw TooLarge(path, static_cast<std::int64_t>(filled));
    contents.bytes.resize(filled);
    return contents;
}

}  // namespace tamzil::platform
