// readUtf8TextFile, readJsonObjectFile and lastNonEmptyComponent.
#include "Tamzil_Host/Project/ProjectFiles.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace tamzil::project {

std::optional<std::string> readUtf8TextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    std::string text = std::move(contents).str();
    if (!platform::UnicodeText::isValidUtf8(text)) return std::nullopt;
    return text;
}

std::optional<nlohmann::json> readJsonObjectFile(const std::string& path) {
    const auto text = readUtf8TextFile(path);
    if (!text) return std::nullopt;
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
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
