#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Digests and encodings over raw bytes (a std::string_view is a byte view here).
Sha256Digest sha256(std::string_view bytes);
std::string hexLower(const std::uint8_t* data, std::size_t size);
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(std::string_view bytes) {
    return base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
// Strict standard Base64 with "=" padding; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

template <std::size_t N>
std::string hexLower(const std::array<std::uint8_t, N>& bytes) { return hexLower(bytes.data(), N); }

template <std::size_t N>
std::string base64Encode(const std::array<std::uint8_t, N>& bytes) { return base64Encode(bytes.data(), N); }

}  // namespace tamzil::platform
