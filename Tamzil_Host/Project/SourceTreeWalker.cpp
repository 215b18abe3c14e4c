// SourceTreeWalker: the recursive walk and its four fixed uses.
#include "Tamzil_Host/Project/SourceTreeWalker.hpp"

#include "Tamzil_Host/Project/DirectoryStream.hpp"

#include <set>

namespace tamzil::project {

namespace {

std::string_view walkedName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> collect(const std::string& directory, const SourceTreeWalker::FileFilter& filter,
                                 const SourceTreeWalker::DirectoryVeto& veto = {}) {
    std::vector<std::string> results;
    SourceTreeWalker::walk(directory, "", veto, filter, results);
    return results;
}

}  // namespace

bool SourceTreeWalker::isSkippedDirectoryName(std::string_view name) {
    static const std::set<std::string, std::less<>> names{"node_modules", "dist",   "build",       "out",
                                                          "coverage",     "tmp",    "Pods",        "DerivedData",
                                                          "vendor",       "target", "venv",        "__pycache__"};
    return names.contains(name);
}

void SourceTreeWalker::walk(const std::string& directory, const std::string& relativePrefix, const DirectoryVeto& veto,
                            const FileFilter& filter, std::vector<std::string>& results) {
    forEachDirectoryEntry(directory, [&](std::string_view name, EntryKind kind) {
        if (name.starts_with('.')) return;
        const std::string absolute = directory + "/" + std::string(name);
        std::string relative = relativePrefix.empty() ? std::string(name) : relativePrefix + "/" + std::string(name);
        if (kind == EntryKind::directory) {
            if (isSkippedDirectoryName(name)) return;
            if (veto && veto(relative, absolute)) return;
            walk(absolute, relative, veto, filter, results);
        } else if (kind == EntryKind::regularFile) {
            if (filter(relative)) results.push_back(std::move(relative));
        }
    });
}

std::vector<std::string> SourceTreeWalker::collectPackageManifests(const std::string& directory) {
    return collect(directory, [](const std::string& path) { return walkedName(path) == "package.json"; });
}

std::vector<std::string> SourceTreeWalker::collectRouteHandlerFiles(const std::string& directory) {
    return collect(directory, [](const std::string& path) {
        const auto name = walkedName(path);
        return name == "route.ts" || name == "route.js";
    });
}

std::vector<std::string> SourceTreeWalker::collectScriptFiles(const std::string& directory) {
    return collect(directory, [](const std::string& path) { return path.ends_with(".ts") || path.ends_with(".js"); });
}

std::vector<std::string> SourceTreeWalker::collectAllFiles(const std::string& directory, const DirectoryVeto& veto) {
    return collect(directory, [](const std::string&) { return true; }, veto);
}

}  // namespace tamzil::project
