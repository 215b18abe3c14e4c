// SourceTreeWalker: the one recursive walk of a project directory behind the project list, routes and statistics.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::project {

class SourceTreeWalker {
public:
    // (relative path, absolute path) → true keeps the walk out of that directory.
    using DirectoryVeto = std::function<bool(const std::string& relativePath, const std::string& absolutePath)>;
    using FileFilter = std::function<bool(const std::string& relativePath)>;

    // Build, dependency and tool directories never entered, by exact name at any depth.
    static bool isSkippedDirectoryName(std::string_view name);

    // Depth-first, in the order the file system lists entries, appending the
    // relative paths of the regular files the filter accepts. Hidden entries and
    // symbolic links are left out; nothing fails.
    static void walk(const std::string& directory, const std::string& relativePrefix, const DirectoryVeto& veto,
                     const FileFilter& filter, std::vector<std::string>& results);

    // Files named exactly "package.json".
    static std::vector<std::string> collectPackageManifests(const std::string& directory);
    // Files named exactly "route.ts" or "route.js".
    static std::vector<std::string> collectRouteHandlerFiles(const std::string& directory);
    // Paths ending in ".ts" or ".js".
    static std::vector<std::string> collectScriptFiles(const std::string& directory);
    // Every file, with the caller's veto on directories.
    static std::vector<std::string> collectAllFiles(const std::string& directory, const DirectoryVeto& veto);
};

}  // namespace tamzil::project
