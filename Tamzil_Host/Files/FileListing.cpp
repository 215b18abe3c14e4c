// fs.ls, fs.tree and fs.browse: folder listings of a workspace and of the whole disk.
#include "Platform/SystemLog/SystemLog.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Files/DirectoryScanning.hpp"
#include "Tamzil_Host/Files/FileKinds.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Files/HandlerSupport.hpp"
#include "Tamzil_Host/Files/ListingOrder.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Files/PosixFiles.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

namespace tamzil::files {

namespace {

// One recursive listing: its shared budget and the folders already entered.
struct ListingWalk {
    bool recursive = false;
    std::vector<std::string> ignore;
    int budget = 0;
    std::set<FolderIdentity> entered;
};

std::optional<bool> entryIsDirectory(const dirent& entry, const std::string& fullPath) {
    if (entry.d_type == DT_REG) return false;
    if (entry.d_type == DT_DIR) return true;
    const auto info = statFollowing(fullPath);  // links, sockets, unknown types
    if (!info) return std::nullopt;             // a dangling link is left out
    return S_ISDIR(info->st_mode);
}

// "failed to read directory: <folder>: <cause>", the root's without a folder.
std::string unreadableFolder(const std::string& relativeFolder, int cause) {
    const std::string folder = relativeFolder.empty() ? std::string() : relativeFolder + ": ";
    return "failed to read directory: " + folder + std::strerror(cause);
}

void setChildCount(v1::fs::LsItem& item, const std::string& fullPath) {
    if (const auto count = countDirectoryEntries(fullPath)) item.set_child_count(*count);
}

// folder: the path on disk; relativeFolder: its reply path (UTF-8), "" for the root.
std::vector<v1::fs::LsItem> listDirectory(const std::string& folder, const std::string& relativeFolder,
                                          ListingWalk& walk) {
    host::DiskWorkRunner::chargeTo(folder, relativeFolder, false);
    std::vector<ListingEntry> entries;
    {
        DirectoryStream stream(folder);
        if (!stream.isOpen()) refuse(unreadableFolder(relativeFolder, stream.openError()), BusErrorCode::internalError);
        struct stat self {};
        if (::fstat(stream.fd(), &self) == 0) walk.entered.insert({self.st_dev, self.st_ino});
        while (const dirent* entry = stream.next()) {
            // A link is looked at where it leads, then the folder is read on its own disk again.
            const bool looksFurther = entry->d_type != DT_REG && entry->d_type != DT_DIR;
            const std::string entryPath = folder + "/" + entry->d_name;
            if (looksFurther) {
                const std::string name = direntName(*entry);
                host::DiskWorkRunner::chargeTo(entryPath, relativeFolder.empty() ? name : relativeFolder + "/" + name, false);
            }
            const auto directory = entryIsDirectory(*entry, entryPath);
            if (looksFurther) host::DiskWorkRunner::chargeTo(folder, relativeFolder, false);
            if (directory) entries.push_back({direntName(*entry), *directory, entry->d_name});
        }
    }
    sortDirectoryListing(entries);

    std::vector<v1::fs::LsItem> items;
    for (const auto& entry : entries) {
        if (walk.budget < 1) break;
        if (matchesIgnorePattern(entry.name, walk.ignore)) continue;
        const std::string fullPath = folder + "/" + entry.fileName;
        v1::fs::LsItem item;
        item.set_name(entry.name);
        item.set_path(relativeFolder.empty() ? entry.name : relativeFolder + "/" + entry.name);
        item.set_type(entry.isDirectory ? "directory" : "file");
        --walk.budget;
        if (entry.isDirectory) {
            // A recursive listing looks into each folder on the disk that folder is really on.
            if (walk.recursive) host::DiskWorkRunner::chargeTo(fullPath, item.path(), false);
            const auto info = walk.recursive ? statFollowing(fullPath) : std::nullopt;
            // A folder seen before (a link back up the tree) is listed once, not entered again.
            const bool seen = info && walk.entered.contains({info->st_dev, info->st_ino});
            if (!walk.recursive || walk.budget == 0 || seen) {
                setChildCount(item, fullPath);
            } else {
                for (auto& child : listDirectory(fullPath, item.path(), walk)) *item.add_children() = std::move(child);
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

// One tree walk: the two lists, the cap flag and the skip count.
struct TreeWalk {
    std::size_t cap = 0;
    bool includeHidden = false;
    bool truncated = false;
    int skips = 0;
    std::vector<v1::fs::TreeEntry> folders;
    std::vector<v1::fs::TreeEntry> files;
};

void walkTree(const std::string& folder, const std::string& prefix, TreeWalk& walk) {
    if (walk.truncated) return;
    host::DiskWorkRunner::chargeTo(folder, prefix, false);
    DirectoryStream stream(folder);
    if (!stream.isOpen()) return;
    // The cap test comes before every other, "." and ".." included.
    while (const dirent* entry = stream.next(DirectoryStream::Dots::listed)) {
        if (walk.folders.size() + walk.files.size() >= walk.cap) {
            walk.truncated = true;
            return;
        }
        const std::string_view rawName = entry->d_name;
        if (rawName == "." || rawName == "..") continue;
        if (!walk.includeHidden && rawName.starts_with('.')) continue;
        const std::string name = direntName(*entry);
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        const std::string fullPath = folder + "/" + entry->d_name;
        switch (entryKindWithoutFollowing(*entry, fullPath)) {
            case EntryKind::other: break;
            case EntryKind::folder: {
                if (isSkippedDirectoryName(name)) {
                    ++walk.skips;
                    break;
                }
                v1::fs::TreeEntry item;
                item.set_path(relative);
                item.set_type("folder");
                walk.folders.push_back(std::move(item));
                walkTree(fullPath, relative, walk);
                // Back in this folder, on its disk.
                host::DiskWorkRunner::chargeTo(folder, prefix, false);
                break;
            }
            case EntryKind::file: {
                v1::fs::TreeEntry item;
                item.set_path(relative);
                item.set_type("file");
                item.set_ext(lowercasedPathExtension(name));
                item.set_is_binary(binaryByExtension(name) == ExtensionVerdict::binary);
                walk.files.push_back(std::move(item));
                break;
            }
        }
        if (walk.truncated) return;
    }
}

std::string formatTreeLine(const TreeWalk& walk, double walkMs, double buildMs) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "[FileService.tree] folders=%d files=%d skips=%d truncated=%s walk=%.0fms build=%.0fms "
                  "(unsorted; client sorts)",
                  static_cast<int>(walk.folders.size()), static_cast<int>(walk.files.size()), walk.skips,
                  walk.truncated ? "y" : "n", walkMs, buildMs);
    return line;
}

std::string browseParent(const std::string& folder) {
    if (folder == "/") return {};
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return folder.substr(0, slash);
}

std::string joinComponent(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

v1::fs::LsResponse FileService::ls(const v1::fs::LsRequest& request) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::string path = request.path() == "/" ? std::string() : request.path();
    const std::string folder = resolvePath(root, path, true);
    const std::string relative = replyPath(root, folder);
    const auto info = statFollowing(folder);
    if (!info) refuse("not found: " + relative, BusErrorCode::notFound);
    if (!S_ISDIR(info->st_mode)) refuse("not a directory: " + relative, BusErrorCode::invalidArgument);

    ListingWalk walk;
    walk.recursive = request.recursive();
    walk.budget = dependencies_.lsEntryBudget;
    for (const auto& pattern : request.ignore())
        if (!pattern.empty()) walk.ignore.push_back(pattern);
    auto items = listDirectory(folder, relative, walk);

    v1::fs::LsResponse reply;
    reply.set_path(relative);
    reply.set_total_items(static_cast<std::int32_t>(items.size()));
    for (auto& item : items) *reply.add_items() = std::move(item);
    return reply;
}

v1::fs::TreeResponse FileService::tree(const v1::fs::TreeRequest& request) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::string start = resolvePath(root, request.path(), true);
    std::string prefix = start == root ? std::string() : relativePath(root, start);
    if (prefix == "." || prefix == "/") prefix.clear();

    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    TreeWalk walk;
    walk.cap = dependencies_.treeEntryCap;
    walk.includeHidden = request.include_hidden();
    walkTree(start, prefix, walk);
    const auto walked = Clock::now();
    v1::fs::TreeResponse reply;
    reply.mutable_entries()->Reserve(static_cast<int>(walk.folders.size() + walk.files.size()));
    for (auto& entry : walk.folders) *reply.add_entries() = std::move(entry);
    for (auto& entry : walk.files) *reply.add_entries() = std::move(entry);
    reply.set_truncated(walk.truncated);
    const auto built = Clock::now();
    const std::chrono::duration<double, std::milli> walkMs = walked - began;
    const std::chrono::duration<double, std::milli> buildMs = built - walked;
    plainLog(formatTreeLine(walk, walkMs.count(), buildMs.count()));
    return reply;
}

v1::fs::BrowseResponse FileService::browse(const v1::fs::BrowseRequest& request) const {
    const std::string_view trimmed = platform::UnicodeText::trimWhitespace(request.path());
    const std::string folder = trimmed.empty() ? homeDirectory() : expandTildeAndStandardize(trimmed, homeDirectory());
    std::vector<std::string> names;
    {
        DirectoryStream stream(folder.empty() ? "." : folder);
        if (!stream.isOpen())
            refuse(std::system_error(errno, std::generic_category(), folder).what(), BusErrorCode::notFound);
        while (const dirent* entry = stream.next()) names.push_back(direntName(*entry));
    }
    std::vector<v1::fs::BrowseEntry> entries;
    for (const auto& name : names) {
        v1::fs::BrowseEntry entry;
        entry.set_name(name);
        entry.set_full_path(joinComponent(folder, name));
        const auto own = statOfLink(entry.full_path());
        const auto followed = own ? std::nullopt : statFollowing(entry.full_path());
        entry.set_is_directory(own ? S_ISDIR(own->st_mode) : (followed && S_ISDIR(followed->st_mode)));
        entry.set_is_hidden(name.starts_with('.'));
        if (entry.is_directory())
            if (const auto count = countDirectoryEntries(entry.full_path())) entry.set_child_count(*count);
        entries.push_back(std::move(entry));
    }
    sortBrowseEntries(entries);

    v1::fs::BrowseResponse reply;
    reply.set_cwd(folder);
    reply.set_parent(browseParent(folder));
    reply.set_home(homeDirectory());
    for (auto& entry : entries) *reply.add_entries() = std::move(entry);
    return reply;
}

}  // namespace tamzil::files
