// One JSON object per line: the framing both agent line protocols share.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::drivers {

class JsonLine {
public:
    // The compact JSON text and one line feed; escaping keeps every string on
    // the one line. Throws nlohmann's type error for text that is not UTF-8.
    static std::string framed(const nlohmann::json& message);
    // The line as a JSON object (nesting bounded); nothing for anything else.
    static std::optional<nlohmann::json> parseObject(std::string_view line);
};

}  // namespace tamzil::drivers
