#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace tamzil::identity {

// The two outlets the identity components log through: plain system-log lines
// under their own categories ("pairing", "pairing-enforce", "trusted-devices",
// ...) and the host's structured logger. The application wires both to the
// journal; tests capture them. An unset outlet drops the line. A line carries
// outside text (a device's label) as it is: the journal's writer escapes each
// line once, so a line escaped here would reach the journal escaped twice.
struct IdentityLog {
    enum class Type { debug, info, error };

    using SystemLine = std::function<void(std::string_view category, Type type, std::string_view line)>;
    using Structured = std::function<void(std::string_view level, std::string_view category, std::string_view message,
                                          const nlohmann::ordered_json& metadata)>;

    SystemLine systemLine;
    Structured structured;

    void system(std::string_view category, Type type, std::string_view line) const {
        if (systemLine) systemLine(category, type, line);
    }
    void log(std::string_view level, std::string_view category, std::string_view message,
             const nlohmann::ordered_json& metadata = nlohmann::ordered_json::object()) const {
        if (structured) structured(level, category, message, metadata);
    }
};

}  // namespace tamzil::identity
