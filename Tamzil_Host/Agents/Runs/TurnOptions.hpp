// The pure readers of a turn's provider options.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::agents {

class TurnOptions {
public:
    // The provider options text parsed (nesting bounded) when it is a JSON
    // object; an empty object when it is empty, not JSON or not an object.
    static nlohmann::json parse(std::string_view providerOptionsJson);

    // "attachments" when it is a list of objects; otherwise an empty list.
    static nlohmann::json attachmentDescriptions(const nlohmann::json& options);

    // The list's texts trimmed, the empty ones dropped, joined by ", "; nothing
    // when the value is not a list of texts or nothing is left.
    static std::optional<std::string> targetedFilesPreamble(const nlohmann::json* value);

    // The value when it is a non-empty text.
    static std::optional<std::string> nonEmptyString(const nlohmann::json* value);

    // "mode", "reasoningLevel", "fastMode" and "contextWindow" when usable; when
    // none is, the "modelOptions" object unchanged; else an empty object.
    static nlohmann::json extractModelOptions(const nlohmann::json& options);

    // The member of an object, or null when absent (or not an object).
    static const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
};

}  // namespace tamzil::agents
