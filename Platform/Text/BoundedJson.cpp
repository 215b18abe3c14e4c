// JSON parsing of text that comes from outside, with a limit on nesting.
#include "Platform/Text/BoundedJson.hpp"

namespace tamzil::platform {

namespace {

struct TooDeep {};

}  // namespace

std::optional<nlohmann::json> BoundedJson::parse(std::string_view text, int maxLevels) {
    // The callback sees how many containers enclose each one that opens; the
    // parse stops there, before anything deeper is built.
    const auto limit = [maxLevels](int enclosing, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && enclosing >= maxLevels) throw TooDeep{};
        return true;
    };
    try {
        auto value = nlohmann::json::parse(text, limit, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

}  // namespace tamzil::platform
