// Small file and path readers the project scanners share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::project {

// The largest source file the route scanners read.
inline constexpr std::size_t routeSourceSizeLimit = 5'242'880;

// Whole-file UTF-8 text of a regular file of at most maxBytes (links followed),
// or nothing when unreadable, not a regular file, larger or not UTF-8.
std::optional<std::string> readUtf8TextFile(const std::string& path, std::size_t maxBytes);
// The text of a small workspace file (.gitignore, tsconfig.json): readUtf8TextFile with a 1 MiB cap.
std::optional<std::string> readManifestText(const std::string& path);
// The top-level JSON object of text from a workspace, nesting bounded; nothing for any failure.
std::optional<nlohmann::json> parseJsonObject(std::string_view text);
// The top-level JSON object of a manifest (at most 1 MiB, nesting bounded), or nothing for any failure.
std::optional<nlohmann::json> readJsonObjectFile(const std::string& path);
// The last non-empty "/"-separated component; empty when there is none.
std::string lastNonEmptyComponent(std::string_view path);

}  // namespace tamzil::project
