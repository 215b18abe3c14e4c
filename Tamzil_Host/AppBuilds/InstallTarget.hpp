// The target of an install download: its percent-decoded path and the one "token" query value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {

struct InstallTarget {
    std::string path;
    std::optional<std::string> token;

    // The path before "?" (decoded when its escapes are well formed, else as sent); the
    // token when exactly one non-empty "token" item is given.
    static InstallTarget split(std::string_view target);
    // The path after the prefix in "/"-separated pieces, empty pieces left out.
    static std::vector<std::string> pieces(std::string_view path, std::string_view prefix);
    // nullopt for a malformed escape.
    static std::optional<std::string> percentDecoded(std::string_view text);
};

}  // namespace tamzil::host
