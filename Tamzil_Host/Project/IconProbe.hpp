// IconProbe: finds a project's icon among override files, touch icons, web app manifests and favicons.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamzil::project::IconProbe {

struct Capture {
    std::string path;  // relative to the probed directory
};

struct Choice {
    std::string path;
    std::string source;  // a candidate key, or "<manifest>→<file name>"
    bool operator==(const Choice&) const = default;
};

using CandidateMap = std::map<std::string, Capture, std::less<>>;
using ManifestMap = std::map<std::string, std::string, std::less<>>;  // manifest name → relative path

inline constexpr std::uint64_t iconSizeLimit = 1'048'576;

// The icon of a directory and where it was found; nothing fails.
std::optional<Choice> detect(const std::string& directory);

std::vector<std::string> manifestIconNames(const ManifestMap& manifests, const std::string& directory);
std::optional<Choice> choose(const CandidateMap& candidates, const ManifestMap& manifests, const std::string& directory);
std::optional<Choice> bestManifestIcon(const CandidateMap& candidates, const ManifestMap& manifests,
                                       const std::string& directory);
std::int64_t iconArea(const nlohmann::json& icon);
std::string contentType(std::string_view path);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string contentHash(std::string_view bytes);

}  // namespace tamzil::project::IconProbe
