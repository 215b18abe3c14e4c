// Bounded reads of workspace text and manifests, and lastNonEmptyComponent.
#include "Tamzil_Host/Project/ProjectFiles.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::project {

std::optional<std::string> readUtf8TextFile(const std::string& path, std::size_t maxBytes) {
    std::string text;
    try {
        text = platform::WorkspaceFileReader::read(path, maxBytes).bytes;
    } catch (const std::exception&) {
        return std::nullopt;  // missing, unreadable, not a regular file or too large
    }
    if (!platform::UnicodeText::isValidUtf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> readManifestText(const std::string& path) {
    return readUtf8TextFile(path, platform::WorkspaceFileReader::manifestLimit);
}

std::optional<nlohmann::json> parseJsonObject(std::string_view text) {
    auto parsed = platform::BoundedJson::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

std::optional<nlohmann::json> readJsonObjectFile(const std::string& path) {
    const auto text = readManifestText(path);
    if (!text) return std::nullopt;
    return parseJsonObject(*text);
}

std::string lastNonEmptyComponent(std::string_view path) {
    std::string last;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) last = std::string(path.substr(start, slash - start));
        start = slash + 1;
    }
    return last;
}

}  // namespace tamzil::project
