#include "Tamzil_Host/Identity/DeviceToken.hpp"

#include "Platform/Crypto/Base64Url.hpp"
#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Text/BoundedJson.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#ifndef TAMZIL_DEVICE_TOKEN_VERIFICATION_KEY
#define TAMZIL_DEVICE_TOKEN_VERIFICATION_KEY ""
#endif

namespace tamzil::identity {

namespace {

using nlohmann::json;

std::vector<std::string_view> splitParts(std::string_view token) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::optional<json> decodeJsonPart(std::string_view part) {
    const auto bytes = platform::base64UrlDecode(part);
    if (!bytes) return std::nullopt;
    auto value = platform::BoundedJson::parse(*bytes).value_or(json(json::value_t::discarded));
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// A present, non-null member of the wrong type fails the whole decoding.
template <typename T, typename Check>
bool optionalMember(const json& object, const char* key, std::optional<T>& out, Check isType) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!isType(*it)) return false;
    out = it->template get<T>();
    return true;
}

bool requiredString(const json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<PreviewDeviceTokenClaims> decodePreview(const json& object) {
    PreviewDeviceTokenClaims preview;
    if (!object.is_object() || !requiredString(object, "targetDeviceId", preview.targetDeviceId)) return std::nullopt;
    const auto ports = object.find("ports");
    if (ports == object.end() || !ports->is_array()) return std::nullopt;
    for (const auto& port : *ports) {
        if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535) return std::nullopt;
        preview.ports.push_back(port.get<int>());
    }
    if (!optionalMember(object, "sessionId", preview.sessionId, [](const json& v) { return v.is_string(); }))
        return std::nullopt;
    return preview;
}

}  // namespace

DeviceTokenError DeviceTokenError::wrongDevice(const std::string& expected, const std::string& got) {
    return {Case::wrongDevice, "device token is bound to " + got + ", expected " + expected};
}

DeviceTokenError DeviceTokenError::wrongUser(const std::string& expected, const std::string& got) {
    return {Case::wrongUser, "device token belongs to uid " + got + ", expected " + expected};
}

DeviceTokenError DeviceTokenError::of(Case which) {
    switch (which) {
        case Case::malformed: return {which, "device token is malformed"};
        case Case::badAlgorithm: return {which, "device token has an unexpected algorithm"};
        case Case::badSignature: return {which, "device token signature is invalid"};
        case Case::verificationKeyUnavailable: return {which, "device token verification key is unavailable"};
        case Case::badIssuer: return {which, "device token has an unexpected issuer/audience"};
        case Case::expired: return {which, "device token is expired"};
        case Case::wrongDevice:
        case Case::wrongUser: break;
    }
    return {Case::malformed, "device token is malformed"};
}

DeviceToken::DeviceToken(std::string_view verificationKeyPem, IdentityLog log, Clock clock)
    : key_(parseVerificationKey(verificationKeyPem)), log_(std::move(log)), clock_(std::move(clock)) {}

std::string_view DeviceToken::builtInVerificationKeyPem() { return TAMZIL_DEVICE_TOKEN_VERIFICATION_KEY; }

std::optional<std::string> DeviceToken::parseVerificationKey(std::string_view pem) {
    std::string text;
    for (std::size_t i = 0; i < pem.size(); ++i) {
        if (pem[i] == '\\' && i + 1 < pem.size() && pem[i + 1] == 'n') {
            text.push_back('\n');
            ++i;
        } else {
            text.push_back(pem[i]);
        }
    }
    std::string body;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (line.find("-----BEGIN") == std::string_view::npos && line.find("-----END") == std::string_view::npos)
            for (const char c : line)
                if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
        start = end + 1;
    }
    const auto der = platform::base64Decode(body);
    if (!der || der->size() < 32) return std::nullopt;
    return der->substr(der->size() - 32);
}

DeviceTokenClaims DeviceToken::verify(std::string_view token) const {
    const auto parts = splitParts(token);
    if (parts.size() != 3) throw DeviceTokenError::of(DeviceTokenError::Case::malformed);
    const auto header = decodeJsonPart(parts[0]);
    const auto alg = header ? header->find("alg") : json::const_iterator();
    if (!header || alg == header->end() || !alg->is_string() || alg->get<std::string>() != "EdDSA")
        throw DeviceTokenError::of(DeviceTokenError::Case::badAlgorithm);
    if (!key_) {
        log_.log("error", "auth", "device token rejected because pinned public key could not be parsed");
        throw DeviceTokenError::of(DeviceTokenError::Case::verificationKeyUnavailable);
    }
    const auto signature = platform::base64UrlDecode(parts[2]);
    if (!signature) throw DeviceTokenError::of(DeviceTokenError::Case::malformed);
    const std::string signedText = std::string(parts[0]) + "." + std::string(parts[1]);
    if (!platform::Ed25519::verify(*key_, signedText, *signature))
        throw DeviceTokenError::of(DeviceTokenError::Case::badSignature);
    auto claims = decodeClaims(token);
    if (!claims) throw DeviceTokenError::of(DeviceTokenError::Case::malformed);
    if (claims->iss != "tamzil" || claims->aud != "tamzil-device")
        throw DeviceTokenError::of(DeviceTokenError::Case::badIssuer);
    if (isExpired(token, 60)) throw DeviceTokenError::of(DeviceTokenError::Case::expired);
    return *claims;
}

std::optional<DeviceTokenClaims> DeviceToken::decodeClaims(std::string_view token) {
    const auto parts = splitParts(token);
    if (parts.size() != 3) return std::nullopt;
    const auto object = decodeJsonPart(parts[1]);
    if (!object) return std::nullopt;
    DeviceTokenClaims claims;
    if (!requiredString(*object, "iss", claims.iss) || !requiredString(*object, "aud", claims.aud) ||
        !requiredString(*object, "sub", claims.sub) || !requiredString(*object, "did", claims.did))
        return std::nullopt;
    const auto exp = object->find("exp");
    if (exp == object->end() || !exp->is_number()) return std::nullopt;
    claims.exp = exp->get<double>();
    const auto isString = [](const json& v) { return v.is_string(); };
    const auto isNumber = [](const json& v) { return v.is_number(); };
    const auto isStringList = [](const json& v) {
        return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    };
    if (!optionalMember(*object, "kind", claims.kind, isString) ||
        !optionalMember(*object, "scopes", claims.scopes, isStringList) ||
        !optionalMember(*object, "iat", claims.iat, isNumber))
        return std::nullopt;
    const auto preview = object->find("preview");
    if (preview != object->end() && !preview->is_null()) {
        claims.preview = decodePreview(*preview);
        if (!claims.preview) return std::nullopt;
    }
    return claims;
}

bool DeviceToken::isExpired(std::string_view token, double leewaySeconds, std::chrono::system_clock::time_point now) {
    const auto claims = decodeClaims(token);
    if (!claims) return true;
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    return claims->exp + leewaySeconds <= nowSeconds;
}

}  // namespace tamzil::identity
