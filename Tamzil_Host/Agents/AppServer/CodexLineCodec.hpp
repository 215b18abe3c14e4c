// The Codex app-server's JSON-RPC 2.0 messages, one compact JSON object per line.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::drivers {

class CodexLineCodec {
public:
    // The outcome of one request: its result (JSON null included), or the error's text.
    struct Response {
        std::int64_t id = 0;
        std::optional<nlohmann::json> result;
        std::optional<std::string> error;
    };

    // {"jsonrpc":"2.0","id":…,"method":…,"params":…} and a line feed.
    static std::string request(std::int64_t id, std::string_view method, const nlohmann::json& params);
    // {"jsonrpc":"2.0","method":…,"params":…} and a line feed.
    static std::string notification(std::string_view method, const nlohmann::json& params);

    // The line as a JSON object; nothing for text that is not one (shell start-up output).
    static std::optional<nlohmann::json> parseLine(std::string_view line);
    // A message with a non-null id and a result or an error; notifications and
    // the server's own requests are none, and so is an id that is not an integer.
    static std::optional<Response> response(const nlohmann::json& message);
    // A JSON integer, a number's integer part, or text that is wholly a decimal
    // integer with an optional sign; nothing outside the 64-bit range. Ids are read
    // so, and so are the numbers of the account's answers.
    static std::optional<std::int64_t> integerValue(const nlohmann::json& value);
    // "JSON-RPC error <code>: <message>" for an error object, else the value's text.
    static std::string errorText(const nlohmann::json& error);
};

}  // namespace tamzil::drivers
