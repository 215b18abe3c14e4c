#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The exact statements a paired device signs before it calls the host; the
// host rebuilds them to check the device's signature.
namespace tamzil::bus::SignedRequest {

inline constexpr std::string_view requestPrefix = "tamzil-req-v1";
inline constexpr std::string_view agentStartPrefix = "tamzil-agent-v2";

// prefix|user|host|caller|method|base64(sha256(payload))|timestamp|nonce
std::string canonicalRequestV1(std::string_view userId, std::string_view hostDeviceId, std::string_view callerDeviceId,
                               std::string_view method, std::string_view payload, std::int64_t timestamp,
                               std::string_view nonce);

// prefix|user|host|caller|base64(sha256(trimmed prompt))|timestamp|nonce
std::string canonicalAgentStartV2(std::string_view userId, std::string_view hostDeviceId,
                                  std::string_view callerDeviceId, std::string_view prompt, std::int64_t timestamp,
                                  std::string_view nonce);

}  // namespace tamzil::bus::SignedRequest
