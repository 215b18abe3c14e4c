#include "TamzilBus/BusPresenceRecord.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tamzil::bus {
namespace {

using nlohmann::json;

std::optional<std::string> textMember(const json& info, const char* key) {
    if (!info.is_object()) return std::nullopt;
    const auto found = info.find(key);
    if (found == info.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void putRegistration(json& record, const BusPresenceRegistration& registration) {
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"name", &registration.name},           {"os", &registration.os},
        {"osVersion", &registration.osVersion}, {"model", &registration.model},
        {"marketingName", &registration.marketingName}, {"formFactor", &registration.formFactor},
        {"appVersion", &registration.appVersion}, {"appBuild", &registration.appBuild},
    };
    for (const auto& [key, value] : fields)
        if (*value && !(*value)->empty()) record[key] = **value;
}

json notificationsObject(const BusPresenceNotifications& notifications, const std::optional<std::string>& topic) {
    json object = {{"kind", notifications.kind}, {"token", notifications.token}, {"usageUpdates", notifications.usageUpdates}};
    if (topic && !topic->empty()) object["topic"] = *topic;
    return object;
}

json batteryObject(const BusPresenceBattery& battery) {
    return {{"isPresent", battery.isPresent},
            {"levelPercent", std::clamp<std::int64_t>(battery.levelPercent, 0, 100)},
            {"isCharging", battery.isCharging},
            {"powerSource", battery.powerSource.empty() ? "unknown" : battery.powerSource}};
}

json activityObject(const BusPresenceActivity& activity) {
    return {{"idleSeconds", std::max<std::int64_t>(activity.idleSeconds, 0)}, {"displayAsleep", activity.displayAsleep}};
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> BusPresenceRegistration::bundleVersions(
    const json& info) {
    return {textMember(info, "CFBundleShortVersionString"), textMember(info, "CFBundleVersion")};
}

std::string BusPresenceRecord::encode() const {
    json record = {{"kind", rawName(kind)}};
    if (apnsTopic) record["apnsTopic"] = *apnsTopic;
    if (registration) putRegistration(record, *registration);
    if (notifications && !notifications->token.empty())
        record["notifications"] = notificationsObject(*notifications, apnsTopic);
    if (battery) record["battery"] = batteryObject(*battery);
    if (activity) record["activity"] = activityObject(*activity);
    try {
        return record.dump();
    } catch (const json::exception&) {
        return {};  // text that is not UTF-8 cannot be encoded: the record goes out empty
    }
}

std::string BusPresenceRecord::goodbye(BusClientType kind) {
    return json{{"kind", rawName(kind)}, {"offline", true}}.dump();
}

}  // namespace tamzil::bus
