// JSON parsing of text that comes from outside, with a limit on nesting.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tamzil::platform {

// nlohmann::json copies and compares values recursively, so a value nested
// thousands deep read from outside could overflow the stack later on. Text
// from outside is parsed here instead: deeper nesting fails like a syntax error.
class BoundedJson {
public:
    // Arrays and objects inside one another; the outermost counts as level 1.
    static constexpr int maxNesting = 64;

    // The value, or nullopt for text that is not JSON or is nested too deep.
    static std::optional<nlohmann::json> parse(std::string_view text, int maxLevels = maxNesting);
};

}  // namespace tamzil::platform
