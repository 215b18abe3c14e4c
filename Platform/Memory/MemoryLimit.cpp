// The control group's memory limit: /proc/self/cgroup's lines, and the limit files along the group's path.
#include "Platform/Memory/MemoryLimit.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tamzil::platform {

namespace {

namespace fs = std::filesystem;

// Above this a v1 limit means none: the kernel's "unlimited" is a page count rounded near 2^63.
constexpr std::uint64_t noLimitAbove = std::uint64_t{1} << 62;

std::optional<std::string> firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The least limit of the group at `group` (a path below `hierarchy`) and of each group above it.
std::optional<std::uint64_t> leastOnPath(const fs::path& hierarchy, const std::string& group, const char* fileName) {
    std::optional<std::uint64_t> least;
    fs::path below = fs::path(group).relative_path().lexically_normal();
    while (true) {
        const auto text = firstLine(hierarchy / below / fileName);
        if (const auto limit = text ? MemoryLimit::limitIn(*text) : std::nullopt)
            least = least ? std::min(*least, *limit) : *limit;
        if (below.empty() || below == ".") break;
        below = below.parent_path();
    }
    return least;
}

}  // namespace

std::optional<std::uint64_t> MemoryLimit::limitIn(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value >= noLimitAbove) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> MemoryLimit::of(const fs::path& selfGroups, const fs::path& root) {
    std::ifstream in(selfGroups);
    std::optional<std::uint64_t> least;
    const auto take = [&least](std::optional<std::uint64_t> limit) {
        if (limit) least = least ? std::min(*least, *limit) : *limit;
    };
    // Each line is "hierarchy-id:controllers:path"; v2's is "0::path", v1's memory line names "memory".
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            take(leastOnPath(root, group, "memory.max"));
            continue;
        }
        std::stringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "memory") take(leastOnPath(root / "memory", group, "memory.limit_in_bytes"));
    }
    return least;
}

std::optional<std::uint64_t> MemoryLimit::ofThisProcess() { return of(selfGroupsPath, groupsRoot); }

}  // namespace tamzil::platform
