// Small file and path readers the project scanners share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::project {

// Whole-file UTF-8 text, or nothing when unreadable or not UTF-8.
std::optional<std::string> readUtf8TextFile(const std::string& path);
// The file's top-level JSON object, or nothing for any failure.
std::optional<nlohmann::json> readJsonObjectFile(const std::string& path);
// The last non-empty "/"-separated component; empty when there is none.
std::string lastNonEmptyComponent(std::string_view path);

}  // namespace tamzil::project
