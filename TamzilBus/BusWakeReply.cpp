#include "TamzilBus/BusWakeReply.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::bus {

std::optional<BusWakeReply> BusWakeReply::decode(std::string_view payload) {
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto accepted = json.find("accepted");
    const auto online = json.find("online");
    if (accepted == json.end() || !accepted->is_boolean() || online == json.end() || !online->is_boolean())
        return std::nullopt;
    BusWakeReply reply{accepted->get<bool>(), online->get<bool>(), std::nullopt};
    if (const auto reason = json.find("reason"); reason != json.end() && !reason->is_null()) {
        if (!reason->is_string()) return std::nullopt;
        reply.reason = reason->get<std::string>();
    }
    return reply;
}

std::string BusWakeReply::requestBody(std::int64_t waitMs, std::string_view eventHint) {
    return nlohmann::json{{"waitMs", waitMs}, {"eventHint", eventHint}}.dump();
}

}  // namespace tamzil::bus
