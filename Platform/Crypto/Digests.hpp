#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamzil::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Digests and encodings over raw bytes (a std::string_view is a byte view here).
Sha256Digest sha256(std::string_view bytes);
std::string hexLower(const std::uint8_t* data, std::size_t size);
std::string base64Encode(const std::uint8_t* data, std::size_t size);

template <std::size_t N>
std::string hexLower(const std::array<std::uint8_t, N>& bytes) { return hexLower(bytes.data(), N); }

template <std::size_t N>
std::string base64Encode(const std::array<std::uint8_t, N>& bytes) { return base64Encode(bytes.data(), N); }

}  // namespace tamzil::platform
