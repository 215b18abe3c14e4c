// Directory streams, entry counts, ignore patterns and the git root and origin lookups.
#include "Tamzil_Host/Files/DirectoryScanning.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Files/PosixFiles.hpp"

#include <cstring>

namespace tamzil::files {

namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        const auto stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start) pieces.push_back(text.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::optional<v1::fs::GitRepo> repoFromUrl(std::string_view value) {
    std::string_view rest = value;
    if (value.starts_with("http")) {
        const auto scheme = value.find("://");
        if (scheme != std::string_view::npos) rest = value.substr(scheme + 3);
    } else {
        const auto colon = value.find(':');
        if (colon != std::string_view::npos) rest = value.substr(colon + 1);
    }
    const auto pieces = nonEmptyPieces(rest, '/');
    if (pieces.size() < 2) return std::nullopt;
    v1::fs::GitRepo repo;
    repo.set_owner(std::string(pieces[pieces.size() - 2]));
    repo.set_name(std::string(pieces.back()));
    return repo;
}

}  // namespace

std::string direntName(const dirent& entry) {
    return platform::UnicodeText::replacingIllFormedSequences(
        std::string_view(entry.d_name, ::strnlen(entry.d_name, sizeof(entry.d_name))));
}

std::optional<int> countDirectoryEntries(const std::string& path) {
    DirectoryStream stream(path);
    if (!stream.isOpen()) return std::nullopt;
    int count = 0;
    while (stream.next()) ++count;
    return count;
}

bool matchesIgnorePattern(std::string_view name, const std::vector<std::string>& patterns) {
    for (const std::string_view pattern : patterns) {
        if (pattern == name) return true;
        if (pattern.size() > 1 && pattern.starts_with('*') && pattern.ends_with('*')) {
            const auto inner = pattern.substr(1, pattern.size() - 2);
            if (inner.empty() || name.find(inner) != std::string_view::npos) return true;
            continue;
        }
        if (pattern.starts_with('*')) {
            if (name.ends_with(pattern.substr(1))) return true;
            continue;
        }
        if (pattern.ends_with('*') && name.starts_with(pattern.substr(0, pattern.size() - 1))) return true;
    }
    return false;
}

std::optional<std::string> findGitRoot(std::string path) {
    while (!path.empty() && path != "/") {
        if (statFollowing(path + "/.git")) return path;
        path = parentPath(path);
    }
    return std::nullopt;
}

std::optional<v1::fs::GitRepo> readGitOrigin(const std::string& repositoryRoot) {
    std::string text;
    try {
        text = platform::WorkspaceFileReader::read(repositoryRoot + "/.git/config", platform::WorkspaceFileReader::manifestLimit)
                   .bytes;
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable, not a regular file or too large
    }
    if (!platform::UnicodeText::isValidUtf8(text)) return std::nullopt;
    bool inOrigin = false;
    for (const auto rawLine : nonEmptyPieces(text, '\n')) {
        const auto line = trimSpacesAndTabs(rawLine);
        if (line.starts_with('[')) {
            inOrigin = line == "[remote \"origin\"]";
            continue;
        }
        if (!inOrigin || !line.starts_with("url")) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        auto value = trimSpacesAndTabs(line.substr(equals + 1));
        if (value.ends_with(".git")) value.remove_suffix(4);
        return repoFromUrl(value);
    }
    return std::nullopt;
}

}  // namespace tamzil::files
