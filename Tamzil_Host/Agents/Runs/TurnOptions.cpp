// Provider options: parsing, attachment descriptions, the targeted-files preamble and model options.
#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"

namespace tamzil::agents {

using nlohmann::json;

json TurnOptions::parse(std::string_view providerOptionsJson) {
    if (providerOptionsJson.empty()) return json::object();
    auto parsed = platform::BoundedJson::parse(providerOptionsJson);
    if (!parsed || !parsed->is_object()) return json::object();
    return std::move(*parsed);
}

json TurnOptions::attachmentDescriptions(const json& options) {
    const json* value = member(options, "attachments");
    if (!value || !value->is_array()) return json::array();
    for (const auto& entry : *value)
        if (!entry.is_object()) return json::array();
    return *value;
}

std::optional<std::string> TurnOptions::targetedFilesPreamble(const json* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::string joined;
    for (const auto& entry : *value) {
        if (!entry.is_string()) return std::nullopt;
        const auto name = platform::UnicodeText::trimWhitespaceAndNewlines(entry.get_ref<const std::string&>());
        if (name.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined.append(name);
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::optional<std::string> TurnOptions::nonEmptyString(const json* value) {
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

json TurnOptions::extractModelOptions(const json& options) {
    json result = json::object();
    for (const char* key : {"mode", "reasoningLevel"})
        if (auto text = nonEmptyString(member(options, key))) result[key] = *text;
    if (const json* fast = member(options, "fastMode"); fast && fast->is_boolean()) result["fastMode"] = *fast;
    if (auto text = nonEmptyString(member(options, "contextWindow"))) result["contextWindow"] = *text;
    if (!result.empty()) return result;
    if (const json* given = member(options, "modelOptions"); given && given->is_object()) return *given;
    return result;
}

const json* TurnOptions::member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace tamzil::agents
