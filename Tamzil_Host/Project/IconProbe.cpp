// The icon probe: a fixed set of folders listed once, candidates by name, manifest icons by declared area.
#include "Tamzil_Host/Project/IconProbe.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Tamzil_Host/Project/DirectoryStream.hpp"
#include "Tamzil_Host/Project/FallbackSearch.hpp"
#include "Tamzil_Host/Project/ProjectFiles.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <sstream>

namespace tamzil::project::IconProbe {

namespace {

using Json = nlohmann::json;

constexpr std::string_view overrideKey = ".tamzil/icon.png";
constexpr std::string_view arrow = "\u2192";
constexpr std::string_view iconFileNames[] = {
    "tamzil-icon.png", "apple-touch-icon-precomposed.png", "apple-touch-icon.png", "icon.png",
    "logo.png",        "icon-512.png",                     "android-chrome-512x512.png", "android-icon-foreground.png",
    "icon-192.png",    "android-chrome-192x192.png",       "favicon.ico"};
constexpr std::string_view manifestNames[] = {"manifest.json", "manifest.webmanifest", "site.webmanifest"};
constexpr std::string_view searchedDirectories[] = {
    ".",           ".tamzil",          "public",       "static",        "assets",          "app",
    "src",         "www",              "web",          "site",          "resources",       "images",
    "img",         "icons",            "media",        "public/icons",  "public/images",   "public/assets",
    "public/img",  "public/img/icons", "assets/icons", "assets/images", "img/icons",       "src/assets",
    "src/images",  "src/icons",        "src/app",      "app/assets",    "app/icons",       "app/images"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

struct Listing {
    std::string directory;  // searched directory, "." for the probed one
    std::vector<std::string> names;
};

std::string prefixOf(std::string_view searched) {
    return searched == "." ? std::string() : std::string(searched) + "/";
}

bool usableIconFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_size) <= iconSizeLimit;
}

std::size_t relativeLength(const Capture& capture) { return capture.path.size(); }
std::size_t relativeLength(const std::string& path) { return path.size(); }

// Keeps the shorter relative path; on equal length the earlier one.
template <class Map, class Value>
void keepShortest(Map& map, const std::string& key, const std::string& relative, Value value) {
    const auto found = map.find(key);
    if (found != map.end() && relativeLength(found->second) <= relative.size()) return;
    map.insert_or_assign(key, std::move(value));
}

void offerCandidate(CandidateMap& candidates, const std::string& directory, const std::string& relative,
                    std::string_view name) {
    if (!usableIconFile(directory + "/" + relative)) return;
    const std::string key = relative == overrideKey ? std::string(overrideKey) : std::string(name);
    keepShortest(candidates, key, relative, Capture{relative});
}

std::optional<Json> readManifest(const std::string& path) {
    auto manifest = readJsonObjectFile(path);
    if (!manifest) return std::nullopt;
    Json parsed = std::move(*manifest);
    const auto icons = parsed.find("icons");
    if (icons == parsed.end() || !icons->is_array() ||
        !std::all_of(icons->begin(), icons->end(), [](const Json& icon) { return icon.is_object(); }))
        return std::nullopt;
    return parsed;
}

// The icon's "src" when it is a usable local reference.
std::optional<std::string> localSource(const Json& icon) {
    const auto src = icon.find("src");
    if (src == icon.end() || !src->is_string()) return std::nullopt;
    const auto& text = src->get_ref<const std::string&>();
    if (text.empty() || text.starts_with("http://") || text.starts_with("https://")) return std::nullopt;
    return text;
}

std::string lastPathComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lowercasedAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<Choice> detect(const std::string& directory) {
    CandidateMap candidates;
    ManifestMap manifests;
    std::vector<Listing> listings;
    for (const std::string_view searched : searchedDirectories) {
        const std::string path = searched == "." ? directory : directory + "/" + std::string(searched);
        Listing listing{std::string(searched), {}};
        const bool opened = forEachDirectoryEntry(path, [&](std::string_view name, EntryKind kind) {
            // A symbolic link counts as neither; an entry of unknown type was resolved by lstat.
            if (kind == EntryKind::regularFile) listing.names.emplace_back(name);
        });
        if (!opened) continue;
        const std::string prefix = prefixOf(searched);
        for (const auto& name : listing.names) {
            const std::string relative = prefix + name;
            if (listed(manifestNames, name))
                keepShortest(manifests, name, relative, relative);
            else if (listed(iconFileNames, name))
                offerCandidate(candidates, directory, relative, name);
        }
        listings.push_back(std::move(listing));
    }

    std::set<std::string> extras;
    for (const auto& name : manifestIconNames(manifests, directory)) {
        const std::string extension = lowercasedPathExtension(name);
        if (!candidates.contains(name) && (extension == "png" || extension == "ico" || extension == "webp"))
            extras.insert(name);
    }
    if (!extras.empty())
        for (const auto& listing : listings)
            for (const auto& name : listing.names)
                if (extras.contains(name)) offerCandidate(candidates, directory, prefixOf(listing.directory) + name, name);
    return choose(candidates, manifests, directory);
}

std::vector<std::string> manifestIconNames(const ManifestMap& manifests, const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& [name, relative] : manifests) {
        const auto manifest = readManifest(directory + "/" + relative);
        if (!manifest) continue;
        for (const auto& icon : (*manifest)["icons"]) {
            const auto src = localSource(icon);
            if (!src) continue;
            std::string file = lastPathComponent(*src);
            if (!file.empty()) names.push_back(std::move(file));
        }
    }
    return names;
}

std::optional<Choice> choose(const CandidateMap& candidates, const ManifestMap& manifests, const std::string& directory) {
    const auto candidate = [&](std::string_view key) -> std::optional<Choice> {
        const auto found = candidates.find(key);
        if (found == candidates.end()) return std::nullopt;
        return Choice{found->second.path, std::string(key)};
    };
    for (const std::string_view key : {overrideKey, std::string_view("tamzil-icon.png"),
                                       std::string_view("apple-touch-icon-precomposed.png"),
                                       std::string_view("apple-touch-icon.png")})
        if (auto found = candidate(key)) return found;
    if (auto manifestIcon = bestManifestIcon(candidates, manifests, directory)) return manifestIcon;
    for (const std::string_view key : {"icon.png", "logo.png", "icon-512.png", "android-chrome-512x512.png",
                                       "android-icon-foreground.png", "icon-192.png", "android-chrome-192x192.png",
                                       "favicon.ico"})
        if (auto found = candidate(key)) return found;
    return std::nullopt;
}

std::optional<Choice> bestManifestIcon(const CandidateMap& candidates, const ManifestMap& manifests,
                                       const std::string& directory) {
    for (const std::string_view manifestName : manifestNames) {
        const auto relative = manifests.find(manifestName);
        if (relative == manifests.end()) continue;
        const auto manifest = readManifest(directory + "/" + relative->second);
        if (!manifest) continue;
        std::vector<std::pair<std::string, std::int64_t>> entries;
        for (const auto& icon : (*manifest)["icons"]) {
            const auto src = localSource(icon);
            if (!src) continue;
            const auto type = icon.find("type");
            if (type != icon.end() && type->is_string() && type->get_ref<const std::string&>() == "image/svg+xml") continue;
            if (lowercasedAscii(*src).ends_with(".svg")) continue;
            std::string file = lastPathComponent(*src);
            if (file.empty()) continue;
            entries.emplace_back(std::move(file), iconArea(icon));
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [file, area] : entries) {
            const auto found = candidates.find(file);
            if (found != candidates.end())
                return Choice{found->second.path, std::string(manifestName) + std::string(arrow) + file};
        }
    }
    return std::nullopt;
}

std::int64_t iconArea(const Json& icon) {
    const auto sizes = icon.find("sizes");
    if (sizes == icon.end() || !sizes->is_string()) return 0;
    std::int64_t largest = 0;
    std::istringstream pieces(sizes->get<std::string>());
    for (std::string piece; std::getline(pieces, piece, ' ');) {
        if (piece.empty()) continue;
        std::vector<std::int64_t> numbers;
        std::istringstream parts(piece);
        for (std::string part; std::getline(parts, part, 'x');) {
            if (part.empty()) continue;
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
            if (error == std::errc() && end == part.data() + part.size()) numbers.push_back(value);
        }
        if (numbers.size() != 2) continue;
        std::int64_t product = 0;
        // Sizes too large to multiply count as the largest area rather than failing.
        if (__builtin_mul_overflow(numbers[0], numbers[1], &product)) product = std::numeric_limits<std::int64_t>::max();
        largest = std::max(largest, product);
    }
    return largest;
}

std::string contentType(std::string_view path) {
    const std::string extension = lowercasedPathExtension(path);
    if (extension == "png") return "image/png";
    if (extension == "ico") return "image/x-icon";
    if (extension == "webp") return "image/webp";
    return "application/octet-stream";
}

std::string contentHash(std::string_view bytes) { return platform::hexLower(platform::sha256(bytes)); }

}  // namespace tamzil::project::IconProbe
