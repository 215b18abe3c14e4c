#include "TamzilBus/SignedRequest.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Text/UnicodeText.hpp"

#include <initializer_list>

namespace tamzil::bus::SignedRequest {
namespace {

std::string digestField(std::string_view bytes) { return platform::base64Encode(platform::sha256(bytes)); }

// Fields are joined by "|" unchanged; a "|" inside a field is not escaped.
std::string joinFields(std::initializer_list<std::string_view> fields) {
    std::string statement;
    bool first = true;
    for (const auto field : fields) {
        if (!first) statement += '|';
        statement += field;
        first = false;
    }
    return statement;
}

}  // namespace

std::string canonicalRequestV1(std::string_view userId, std::string_view hostDeviceId, std::string_view callerDeviceId,
                               std::string_view method, std::string_view payload, std::int64_t timestamp,
                               std::string_view nonce) {
    const std::string digest = digestField(payload);
    const std::string seconds = std::to_string(timestamp);
    return joinFields({requestPrefix, userId, hostDeviceId, callerDeviceId, method, digest, seconds, nonce});
}

std::string canonicalAgentStartV2(std::string_view userId, std::string_view hostDeviceId,
                                  std::string_view callerDeviceId, std::string_view prompt, std::int64_t timestamp,
                                  std::string_view nonce) {
    const std::string digest = digestField(platform::UnicodeText::trimWhitespaceAndNewlines(prompt));
    const std::string seconds = std::to_string(timestamp);
    return joinFields({agentStartPrefix, userId, hostDeviceId, callerDeviceId, digest, seconds, nonce});
}

}  // namespace tamzil::bus::SignedRequest
