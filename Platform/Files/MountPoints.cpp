// MountPoints: the mount points read from /proc/self/mountinfo, and the mount a path's text lies under.
#include "Platform/Files/MountPoints.hpp"

#include <algorithm>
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

std::string MountPoints::mountOf(std::string_view path) const {
    std::string_view deepest = "/";
    for (const auto& point : points_)
        if (point.size() > deepest.size() && isAtOrUnder(path, point)) deepest = point;
    return std::string(deepest);
}

}  // namespace tamzil::platform
