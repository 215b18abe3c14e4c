#include "Platform/Power/PowerHelper.hpp"

#include "Platform/Text/BoundedJson.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::platform {

std::string PowerHelper::systemdUnitName(uid_t clientUid) {
    std::string name(systemdUnitTemplate);
    return name.insert(name.find('@') + 1, std::to_string(clientUid));
}

}  // namespace tamzil::platform

namespace tamzil::platform::PowerHelperProtocol {

namespace {

std::optional<nlohmann::json> parseObject(std::string_view line) {
    auto json = BoundedJson::parse(line);
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

}  // namespace

std::string encodeSetDisableSleep(bool disable) {
    return nlohmann::json{{"op", setDisableSleep}, {"disable", disable}}.dump() + "\n";
}

std::string encodeCurrentState() { return nlohmann::json{{"op", currentState}}.dump() + "\n"; }

std::string encodeSetDisableSleepReply(const SetDisableSleepReply& reply) {
    nlohmann::json json{{"applied", reply.applied}};
    if (reply.error) json["error"] = *reply.error;
    return json.dump() + "\n";
}

std::string encodeCurrentStateReply(bool sleepDisabled) { return nlohmann::json{{"disabled", sleepDisabled}}.dump() + "\n"; }

std::optional<Request> decodeRequest(std::string_view line) {
    const auto json = parseObject(line);
    if (!json || !json->contains("op") || !(*json)["op"].is_string()) return std::nullopt;
    Request request{(*json)["op"].get<std::string>()};
    if (request.operation == setDisableSleep) {
        if (!json->contains("disable") || !(*json)["disable"].is_boolean()) return std::nullopt;
        request.disable = (*json)["disable"].get<bool>();
        return request;
    }
    if (request.operation == currentState) return request;
    return std::nullopt;
}

std::optional<SetDisableSleepReply> decodeSetDisableSleepReply(std::string_view line) {
    const auto json = parseObject(line);
    if (!json || !json->contains("applied") || !(*json)["applied"].is_boolean()) return std::nullopt;
    SetDisableSleepReply reply{(*json)["applied"].get<bool>(), std::nullopt};
    if (json->contains("error") && (*json)["error"].is_string()) reply.error = (*json)["error"].get<std::string>();
    return reply;
}

std::optional<bool> decodeCurrentStateReply(std::string_view line) {
    const auto json = parseObject(line);
    if (!json || !json->contains("disabled") || !(*json)["disabled"].is_boolean()) return std::nullopt;
    return (*json)["disabled"].get<bool>();
}

}  // namespace tamzil::platform::PowerHelperProtocol
