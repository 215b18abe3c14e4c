#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::platform {

// URL-safe Base64 without padding: standard Base64 with "-" for "+", "_" for "/"
// and no "=". The text form of tokens and pairing codes.
std::string base64UrlEncode(std::string_view bytes);

// Maps "-" and "_" back, pads with "=" to a multiple of four and decodes strictly;
// "+" and "/" are accepted as they are. nullopt for anything outside the alphabet
// and for a last character whose bits beyond the final byte are not zero.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace tamzil::platform
