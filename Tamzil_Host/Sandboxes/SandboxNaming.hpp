// The texts a sandbox is named and described by: required fields, container names, output tails, identifier search.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {

class SandboxNaming {
public:
    SandboxNaming() = delete;

    // The value trimmed of white space and line ends; empty fails with "<field> is required" (invalid argument).
    static std::string requireField(std::string_view value, std::string_view field);
    static std::string trimmed(std::string_view value);
    // A value placed as a word of a command line that the program would read as an option is
    // refused with "<field> is invalid" (invalid argument).
    static void refuseOptionLike(const std::string& value, std::string_view field);

    // "tamzil-" + the sandbox id lower-cased, each user-perceived character outside [a-z0-9-] made "-",
    // "-" trimmed from both ends, a random UUID when nothing is left, cut to 48 characters (39, "-", last 8).
    static std::string containerName(std::string_view sandboxId);

    // The text whole when it has at most `limit` user-perceived characters, else "…" and its last `limit`.
    static std::string tail(const std::string& text, std::size_t limit);
    // The text's user-perceived characters (extended grapheme clusters), in order.
    static std::vector<std::string> graphemes(const std::string& text);

    // The first identifier under one of the keys, searched depth first. Within one object the keys are
    // tried in the order given (the first key listed wins), before the object's members are searched.
    static std::optional<std::string> findFirstString(const nlohmann::json& value, const std::vector<std::string>& keys);
};

}  // namespace tamzil::host
