// Keeps a file that could not be decoded under a name of its own.
#include "Platform/Files/DamagedFile.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <system_error>

namespace tamzil::platform {

namespace {

std::string utcStamp() {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

std::filesystem::path DamagedFile::moveAside(const std::filesystem::path& file) {
    const std::string base = file.string() + ".unreadable-" + utcStamp();
    // RENAME_NOREPLACE makes taking a name and moving the file one step.
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        // A file system without the flag: look first, then rename.
        if (errno == EINVAL) {
            std::error_code ignored;
            if (std::filesystem::exists(aside, ignored)) continue;
            if (std::rename(file.c_str(), aside.c_str()) == 0) return aside;
        }
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot move " + file.string() + " aside");
    }
    throw std::system_error(EEXIST, std::generic_category(), "cannot move " + file.string() + " aside");
}

}  // namespace tamzil::platform
