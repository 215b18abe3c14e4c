// MountPoints: the mount points read from /proc/self/mountinfo, the mount a path's text lies under, and the one its file really is in.
#include "Platform/Files/MountPoints.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

namespace tamzil::platform {

namespace {

// The kernel writes blanks, tabs, line feeds and backslashes in a path as octal escapes.
std::string unescapedMountField(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The fifth field of a mountinfo line: where the mount is seen.
std::string_view fifthField(std::string_view line) {
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        const auto blank = line.find(' ', start);
        if (blank == std::string_view::npos) return {};
        start = blank + 1;
    }
    const auto end = line.find(' ', start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool isAtOrUnder(std::string_view path, std::string_view point) {
    if (point == "/") return path.starts_with('/');
    return path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/');
}

// As the kernel's own limit on links in one look-up.
constexpr int maxLinks = 40;

// The components of a path onto the stack of those still to walk, the first one on top.
void pushComponents(std::vector<std::string>& pending, std::string_view path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) components.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.end(), std::make_move_iterator(components.rbegin()), std::make_move_iterator(components.rend()));
}

std::string linkTarget(const std::string& link) {
    std::array<char, PATH_MAX> buffer{};
    const auto length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// A component at a time, each look-up charged to the mount of the link-free path it touches.
std::string walkedMountOf(const MountPoints& table, const std::string& path, MountCharge& charge) {
    std::vector<std::string> pending;
    pushComponents(pending, path);
    std::string resolved;  // the real path walked so far; empty for "/"
    int links = 0;
    while (!pending.empty()) {
        const std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == ".") continue;
        if (component == "..") {
            resolved.erase(std::min(resolved.size(), resolved.rfind('/')));
            continue;
        }
        std::string candidate = resolved + "/" + component;
        const std::string& mount = table.mountOf(candidate);
        if (!charge.beforeTouching(mount)) return mount;
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0) return mount;
        if (S_ISLNK(info.st_mode)) {
            const std::string target = ++links > maxLinks ? std::string() : linkTarget(candidate);
            if (target.empty()) return mount;
            if (target.starts_with('/')) resolved.clear();
            pushComponents(pending, target);
            continue;
        }
        resolved = std::move(candidate);
    }
    const std::string& mount = table.mountOf(resolved.empty() ? "/" : resolved);
    charge.beforeTouching(mount);
    return mount;
}

}  // namespace

MountPoints MountPoints::current() {
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    return parse(text.str());
}

MountPoints MountPoints::parse(std::string_view mountinfo) {
    MountPoints table;
    table.points_.emplace_back("/");
    std::size_t start = 0;
    while (start < mountinfo.size()) {
        auto end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::string point = unescapedMountField(fifthField(mountinfo.substr(start, end - start)));
        if (point.starts_with('/') && point != "/") table.points_.push_back(point);
        start = end + 1;
    }
    std::sort(table.points_.begin(), table.points_.end());
    table.points_.erase(std::unique(table.points_.begin(), table.points_.end()), table.points_.end());
    return table;
}

const std::string& MountPoints::mountOf(std::string_view path) const {
    // points_ is sorted, so "/" is first.
    const std::string* deepest = &points_.front();
    for (const auto& point : points_)
        if (point.size() > deepest->size() && isAtOrUnder(path, point)) deepest = &point;
    return *deepest;
}

std::string MountPoints::resolvedMountOf(const std::string& path, MountCharge& charge) const {
    const std::string& byText = mountOf(path);
    if (!path.starts_with('/') || !charge.beforeTouching(byText)) return byText;
    // The usual path has no link: one look-up that refuses links tells, and the text is exact.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return byText;
    }
    if (errno != ELOOP && errno != ENOSYS) return byText;
    return walkedMountOf(*this, path, charge);
}

}  // namespace tamzil::platform
