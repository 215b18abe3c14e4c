#include "Tamzil_Host/Identity/PairingProtocol.hpp"

#include "Platform/Text/BoundedJson.hpp"

namespace tamzil::identity::PairingProtocol {

namespace {

using nlohmann::json;

json parseObject(const std::string& payload) {
    auto object = platform::BoundedJson::parse(payload).value_or(json(json::value_t::discarded));
    if (object.is_discarded() || !object.is_object()) throw DecodeError();
    return object;
}

std::string requiredString(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw DecodeError();
    return it->get<std::string>();
}

bool requiredBool(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) throw DecodeError();
    return it->get<bool>();
}

// Missing and null both give no value; another type fails the message.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodeError();
    return it->get<std::string>();
}

void put(json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

constexpr std::pair<RequestStatus, const char*> requestStatuses[] = {
    {RequestStatus::alreadyPaired, "already_paired"}, {RequestStatus::approved, "approved"},
    {RequestStatus::denied, "denied"}, {RequestStatus::error, "error"}};
constexpr std::pair<ConfirmStatus, const char*> confirmStatuses[] = {
    {ConfirmStatus::paired, "paired"}, {ConfirmStatus::rejected, "rejected"}, {ConfirmStatus::error, "error"}};

template <typename Status, std::size_t N>
const char* wireName(const std::pair<Status, const char*> (&table)[N], Status status) {
    for (const auto& [value, name] : table)
        if (value == status) return name;
    return "error";
}

template <typename Status, std::size_t N>
Status fromWire(const std::pair<Status, const char*> (&table)[N], const std::string& text) {
    for (const auto& [value, name] : table)
        if (text == name) return value;
    throw DecodeError();
}

}  // namespace

template <>
Request decode<Request>(const std::string& payload) {
    const auto o = parseObject(payload);
    return {requiredString(o, "deviceId"), requiredString(o, "publicKey"), requiredString(o, "label")};
}
template <>
RequestResponse decode<RequestResponse>(const std::string& payload) {
    const auto o = parseObject(payload);
    return {fromWire(requestStatuses, requiredString(o, "status")), optionalString(o, "nonce"), optionalString(o, "message")};
}
template <>
Confirm decode<Confirm>(const std::string& payload) {
    const auto o = parseObject(payload);
    return {requiredString(o, "deviceId"), requiredString(o, "nonce"), requiredString(o, "signature")};
}
template <>
ConfirmResponse decode<ConfirmResponse>(const std::string& payload) {
    const auto o = parseObject(payload);
    return {fromWire(confirmStatuses, requiredString(o, "status")), optionalString(o, "message")};
}
template <>
StatusRequest decode<StatusRequest>(const std::string& payload) {
    const auto o = parseObject(payload);
    return {requiredString(o, "deviceId"), requiredString(o, "publicKey")};
}
template <>
StatusResponse decode<StatusResponse>(const std::string& payload) {
    return {requiredBool(parseObject(payload), "trusted")};
}
template <>
RevokeRequest decode<RevokeRequest>(const std::string& payload) {
    const auto o = parseObject(payload);
    return {requiredString(o, "deviceId"), requiredString(o, "signature")};
}
template <>
RevokeResponse decode<RevokeResponse>(const std::string& payload) {
    const auto o = parseObject(payload);
    return {requiredBool(o, "revoked"), optionalString(o, "message")};
}
template <>
ChangedEvent decode<ChangedEvent>(const std::string& payload) {
    const auto o = parseObject(payload);
    return {requiredString(o, "hostDeviceId"), requiredBool(o, "trusted")};
}
template <>
QRPayload decode<QRPayload>(const std::string& payload) {
    const auto o = parseObject(payload);
    const auto v = o.find("v");
    if (v == o.end() || !v->is_number_integer()) throw DecodeError();
    return {v->get<std::int64_t>(), requiredString(o, "pairingId"), requiredString(o, "hostDeviceId"),
            requiredString(o, "hostLabel"), requiredString(o, "macEphemeralPubKey")};
}

std::string encode(const Request& m) {
    return json{{"deviceId", m.deviceId}, {"publicKey", m.publicKey}, {"label", m.label}}.dump();
}
std::string encode(const RequestResponse& m) {
    json o = {{"status", wireName(requestStatuses, m.status)}};
    put(o, "nonce", m.nonce);
    put(o, "message", m.message);
    return o.dump();
}
std::string encode(const Confirm& m) {
    return json{{"deviceId", m.deviceId}, {"nonce", m.nonce}, {"signature", m.signature}}.dump();
}
std::string encode(const ConfirmResponse& m) {
    json o = {{"status", wireName(confirmStatuses, m.status)}};
    put(o, "message", m.message);
    return o.dump();
}
std::string encode(const StatusRequest& m) { return json{{"deviceId", m.deviceId}, {"publicKey", m.publicKey}}.dump(); }
std::string encode(const StatusResponse& m) { return json{{"trusted", m.trusted}}.dump(); }
std::string encode(const RevokeRequest& m) { return json{{"deviceId", m.deviceId}, {"signature", m.signature}}.dump(); }
std::string encode(const RevokeResponse& m) {
    json o = {{"revoked", m.revoked}};
    put(o, "message", m.message);
    return o.dump();
}
std::string encode(const ChangedEvent& m) { return json{{"hostDeviceId", m.hostDeviceId}, {"trusted", m.trusted}}.dump(); }
std::string encode(const QRPayload& m) {
    return json{{"v", m.v},
                {"pairingId", m.pairingId},
                {"hostDeviceId", m.hostDeviceId},
                {"hostLabel", m.hostLabel},
                {"macEphemeralPubKey", m.macEphemeralPubKey}}
        .dump();
}

std::string unpairStatement(const std::string& userId, const std::string& hostDeviceId, const std::string& deviceId) {
    return "tamzil-unpair-v1|" + userId + "|" + hostDeviceId + "|" + deviceId;
}

}  // namespace tamzil::identity::PairingProtocol
