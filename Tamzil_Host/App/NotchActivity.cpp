// NotchActivity decoding: optional keys, strict types.
#include "Tamzil_Host/App/NotchActivity.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::app {

namespace {

using Json = nlohmann::json;

[[noreturn]] void mistyped(const char* key, const char* expected) {
    throw NotchActivity::DecodeError(std::string("\"") + key + "\" is not " + expected);
}

// The value under key, nullptr when missing or null.
const Json* field(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

void read(const Json& object, const char* key, std::optional<std::string>& out) {
    if (const auto* value = field(object, key)) {
        if (!value->is_string()) mistyped(key, "text");
        out = value->get<std::string>();
    }
}

void read(const Json& object, const char* key, std::optional<std::int64_t>& out) {
    if (const auto* value = field(object, key)) {
        if (!value->is_number_integer()) mistyped(key, "an integer");
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) mistyped(key, "a 64-bit integer");
        out = value->get<std::int64_t>();
    }
}

void read(const Json& object, const char* key, std::optional<double>& out) {
    if (const auto* value = field(object, key)) {
        if (!value->is_number()) mistyped(key, "a number");
        out = value->get<double>();
    }
}

void read(const Json& object, const char* key, std::optional<bool>& out) {
    if (const auto* value = field(object, key)) {
        if (!value->is_boolean()) mistyped(key, "a Boolean");
        out = value->get<bool>();
    }
}

const Json* objectField(const Json& object, const char* key) {
    const auto* value = field(object, key);
    if (value && !value->is_object()) mistyped(key, "an object");
    return value;
}

template <class Nested, class Reader>
void readObject(const Json& object, const char* key, std::optional<Nested>& out, Reader reader) {
    if (const auto* value = objectField(object, key)) out = reader(*value);
}

NotchActivity::IconVariant iconVariant(const Json& object) {
    NotchActivity::IconVariant variant;
    read(object, "name", variant.name);
    read(object, "color", variant.color);
    read(object, "activeColor", variant.activeColor);
    return variant;
}

NotchActivity::Icon icon(const Json& object) {
    NotchActivity::Icon result;
    readObject(object, "liveActivity", result.liveActivity, iconVariant);
    return result;
}

NotchActivity::Label label(const Json& object) {
    NotchActivity::Label result;
    read(object, "title", result.title);
    read(object, "subtitle", result.subtitle);
    read(object, "error", result.error);
    return result;
}

NotchActivity::Timeline timeline(const Json& object) {
    NotchActivity::Timeline result;
    read(object, "active", result.active);
    read(object, "completed", result.completed);
    return result;
}

NotchActivity::Event event(const Json& object) {
    if (!object.is_object()) mistyped("recentEvents", "an array of objects");
    NotchActivity::Event result;
    read(object, "id", result.id);
    read(object, "partType", result.partType);
    readObject(object, "icon", result.icon, icon);
    readObject(object, "label", result.label, label);
    readObject(object, "timeline", result.timeline, timeline);
    read(object, "additions", result.additions);
    read(object, "deletions", result.deletions);
    return result;
}

}  // namespace

NotchActivity NotchActivity::decode(const std::string& json) {
    const Json object = Json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) throw DecodeError("a notch activity is a JSON object");
    NotchActivity activity;
    read(object, "title", activity.title);
    read(object, "subtitle", activity.subtitle);
    read(object, "workspaceLabel", activity.workspaceLabel);
    read(object, "cwd", activity.cwd);
    read(object, "agentId", activity.agentId);
    read(object, "model", activity.model);
    read(object, "status", activity.status);
    read(object, "startTimeInMilliseconds", activity.startTimeInMilliseconds);
    read(object, "durationMs", activity.durationMs);
    read(object, "additions", activity.additions);
    read(object, "deletions", activity.deletions);
    read(object, "fileCount", activity.fileCount);
    if (const auto* events = field(object, "recentEvents")) {
        if (!events->is_array()) mistyped("recentEvents", "an array");
        activity.recentEvents.emplace();
        for (const auto& item : *events) activity.recentEvents->push_back(event(item));
    }
    read(object, "awaitingApproval", activity.awaitingApproval);
    read(object, "approvalTitle", activity.approvalTitle);
    read(object, "awaitingUserInput", activity.awaitingUserInput);
    read(object, "userInputQuestion", activity.userInputQuestion);
    return activity;
}

}  // namespace tamzil::app
