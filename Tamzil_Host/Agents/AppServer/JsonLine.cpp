// JsonLine: writing and reading one JSON object per line.
#include "Tamzil_Host/Agents/AppServer/JsonLine.hpp"

#include "Platform/Text/BoundedJson.hpp"

namespace tamzil::drivers {

std::string JsonLine::framed(const nlohmann::json& message) {
    std::string line = message.dump();
    line += '\n';
    return line;
}

std::optional<nlohmann::json> JsonLine::parseObject(std::string_view line) {
    if (line.empty()) return std::nullopt;
    auto parsed = platform::BoundedJson::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

}  // namespace tamzil::drivers
