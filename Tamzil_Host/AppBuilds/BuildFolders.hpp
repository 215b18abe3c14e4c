// Folder rules both build platforms share: build ids, staging folders and their promotion.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

class BuildFolders {
public:
    static constexpr const char* staging = ".staging";

    // A new random UUID in lower case.
    static std::string newBuildId();
    // 8-4-4-4-12 hexadecimal digits of either case; nothing else ever names a build.
    static bool isBuildId(std::string_view text);
    // <root>/<key>, created when missing (a failure to create is ignored).
    static std::filesystem::path keyFolder(const std::filesystem::path& buildsRoot, const std::string& key);
    // The folder of the build under the builds root: for each workspace key in listing
    // order, <key>/<id> holding a record, else (when asked) <key>/.staging/<id> holding one.
    static std::optional<std::filesystem::path> findRecordFolder(const std::filesystem::path& buildsRoot,
                                                                 const std::string& buildId, bool includeStaging);
    // Removes whatever is at the destination (ignoring failures), then moves the folder there; throws when the move fails.
    static void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
    static void removeQuietly(const std::filesystem::path& path);
    static bool existsQuietly(const std::filesystem::path& path);
    static std::int64_t nowMs();
    // The value, or the fallback when it is empty (kept out of coroutine bodies' conditional expressions).
    static std::string valueOr(const std::string& value, const char* fallback);
    // An enum value's name without its prefix in lower camel case: "XCODE_ERROR_EXPORT_FAILED" -> "exportFailed".
    static std::string lowerCamelCase(std::string_view enumName, std::string_view prefix);
};

}  // namespace tamzil::host
