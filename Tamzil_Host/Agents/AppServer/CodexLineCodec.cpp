// CodexLineCodec: framing and reading of the app-server's messages.
#include "Tamzil_Host/Agents/AppServer/CodexLineCodec.hpp"

#include "Tamzil_Host/Agents/AppServer/JsonLine.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tamzil::drivers {

namespace {

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data(), end, value);
    if (problem != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Text as it stands; any other value as JSON.
std::string textualForm(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::string CodexLineCodec::request(std::int64_t id, std::string_view method, const nlohmann::json& params) {
    nlohmann::json message = nlohmann::json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    return JsonLine::framed(message);
}

std::string CodexLineCodec::notification(std::string_view method, const nlohmann::json& params) {
    nlohmann::json message = nlohmann::json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = params;
    return JsonLine::framed(message);
}

std::optional<nlohmann::json> CodexLineCodec::parseLine(std::string_view line) {
    return JsonLine::parseObject(line);
}

std::optional<CodexLineCodec::Response> CodexLineCodec::response(const nlohmann::json& message) {
    const auto id = message.find("id");
    if (id == message.end() || id->is_null()) return std::nullopt;
    const auto result = message.find("result");
    const auto error = message.find("error");
    if (result == message.end() && error == message.end()) return std::nullopt;
    const auto number = integerValue(*id);
    if (!number) return std::nullopt;
    Response response;
    response.id = *number;
    if (error != message.end())
        response.error = errorText(*error);
    else
        response.result = *result;
    return response;
}

std::optional<std::int64_t> CodexLineCodec::integerValue(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // The doubles of the 64-bit range; NaN fails both comparisons.
        if (!(number >= -9.2233720368547758e18 && number < 9.2233720368547758e18)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) return decimalInteger(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::string CodexLineCodec::errorText(const nlohmann::json& error) {
    if (!error.is_object()) return textualForm(error);
    std::string text = "JSON-RPC error ";
    if (const auto code = error.find("code"); code != error.end()) text += textualForm(*code);
    text += ": ";
    const auto message = error.find("message");
    text += message != error.end() && message->is_string() ? message->get<std::string>() : "(no message)";
    return text;
}

}  // namespace tamzil::drivers
