// CodexMessages: classes of app-server lines, image elision, error texts and turn outcomes.
#include "Tamzil_Host/AgentDrivers/Codex/CodexMessages.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Tamzil_Host/Agents/AppServer/CodexLineCodec.hpp"

#include <simdjson.h>

#include <new>

namespace tamzil::drivers {

namespace {

constexpr std::string_view codexImageMarker = "data:image/";
constexpr std::string_view codexBase64Marker = ";base64,";

char codexLowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The needle (lower case, holding a character that is no letter) anywhere in the text, letter case ignored.
// Only the needle's first such character is searched for byte by byte; the rest is compared around it.
bool codexContainsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
    const std::size_t anchor = lowerNeedle.find_first_of(":;,/");
    for (std::size_t at = text.find(lowerNeedle[anchor], anchor); at != std::string_view::npos;
         at = text.find(lowerNeedle[anchor], at + 1)) {
        const std::size_t start = at - anchor;
        if (start + lowerNeedle.size() > text.size()) return false;
        bool same = true;
        for (std::size_t i = 0; same && i < lowerNeedle.size(); ++i) same = codexLowered(text[start + i]) == lowerNeedle[i];
        if (same) return true;
    }
    return false;
}

bool codexIsInlineImage(std::string_view text) {
    return codexContainsIgnoringCase(text, codexImageMarker) && codexContainsIgnoringCase(text, codexBase64Marker);
}

const nlohmann::json* codexMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* codexText(const nlohmann::json* value) {
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<CodexMessages::Outcome> codexCompletedOutcome(const nlohmann::json* params) {
    const CodexMessages::Outcome normal{0, ""};
    if (!params || !params->is_object()) return normal;
    const auto* turn = codexMember(*params, "turn");
    const bool turnIsMap = turn && turn->is_object();
    const std::string* status = turnIsMap ? codexText(codexMember(*turn, "status")) : nullptr;
    if (!status) status = codexText(codexMember(*params, "status"));
    if (!status || status->empty() || *status == "completed") return normal;
    if (turnIsMap) {
        const auto* error = codexMember(*turn, "error");
        if (error && error->is_object())
            if (const auto* message = codexText(codexMember(*error, "message"))) return CodexMessages::Outcome{1, *message};
    }
    return CodexMessages::Outcome{1, "Turn ended with status: " + *status};
}

CodexMessages::Outcome codexTerminalOutcome(std::string_view method, const nlohmann::json* params) {
    if (params && params->is_object()) {
        const auto* error = codexMember(*params, "error");
        if (error && error->is_object())
            if (const auto* message = codexText(codexMember(*error, "message"))) return {1, *message};
        if (const auto* message = codexText(codexMember(*params, "message"))) return {1, *message};
        if (const auto* text = codexText(error)) return {1, *text};
    }
    return {1, "Codex turn ended: " + std::string(method)};
}

// One parser per reading thread, keeping its buffers from line to line, bounded as the lines are read.
// simdjson counts a full array or object against its depth one level before it opens (an
// empty one not at all), so it reads BoundedJson's levels at one more; an empty one a level
// deeper still is found by codexNestedDeeper.
simdjson::dom::parser& codexLineParser() {
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser bounded;
        // Growing for a longer line keeps this depth.
        if (bounded.allocate(64 * 1024, platform::BoundedJson::maxNesting + 1) != simdjson::SUCCESS) throw std::bad_alloc();
        return bounded;
    }();
    return parser;
}

// True when an array or object sits deeper than BoundedJson reads; the element is at the level given.
bool codexNestedDeeper(simdjson::dom::element element, int level) {
    simdjson::dom::array array;
    simdjson::dom::object object;
    if (element.get_array().get(array) == simdjson::SUCCESS) {
        if (level > platform::BoundedJson::maxNesting) return true;
        for (const auto child : array)
            if (codexNestedDeeper(child, level + 1)) return true;
    } else if (element.get_object().get(object) == simdjson::SUCCESS) {
        if (level > platform::BoundedJson::maxNesting) return true;
        for (const auto field : object)
            if (codexNestedDeeper(field.value, level + 1)) return true;
    }
    return false;
}

// An id as responseId reads one: an integer, or the decimal text of one.
std::optional<std::int64_t> codexIdValue(simdjson::ondemand::value value) {
    std::int64_t integer = 0;
    if (value.get_int64().get(integer) == simdjson::SUCCESS) return integer;
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) return CodexMessages::responseId(nlohmann::json(std::string(text)));
    return std::nullopt;
}

// Whether the params object says "willRetry": true.
bool codexSaysWillRetry(simdjson::ondemand::value params) {
    simdjson::ondemand::object object;
    if (params.get_object().get(object) != simdjson::SUCCESS) return false;
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
        if (key != "willRetry") continue;
        bool retry = false;
        return field.value().get_bool().get(retry) == simdjson::SUCCESS && retry;
    }
    return false;
}

// The head of a line nested too deep to be read, found at its top level: the on-demand
// reader skips the members it does not look at without a depth limit. A response with a
// readable id must end its request, and a notification may end the turn.
CodexMessages::LineHead codexTooDeepHead(std::string_view line) {
    using Kind = CodexMessages::Kind;
    thread_local simdjson::ondemand::parser parser;
    const simdjson::padded_string padded(line);
    simdjson::ondemand::document document;
    simdjson::ondemand::object object;
    if (parser.iterate(padded).get(document) != simdjson::SUCCESS || document.get_object().get(object) != simdjson::SUCCESS)
        return {};
    bool hasOutcome = false, hasId = false, retrying = false;
    std::optional<std::int64_t> id;
    std::optional<std::string> method;
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return {};
        if (key == "result" || key == "error") hasOutcome = true;
        if (key != "id" && key != "method" && key != "params") continue;
        simdjson::ondemand::value value;
        if (field.value().get(value) != simdjson::SUCCESS) return {};
        if (key == "id") {
            hasId = true;
            id = codexIdValue(value);
        } else if (key == "params") {
            retrying = codexSaysWillRetry(value);
        } else if (std::string_view text; value.get_string().get(text) == simdjson::SUCCESS) {
            method = std::string(text);
        }
    }
    if (hasId && hasOutcome) return id ? CodexMessages::LineHead{Kind::tooDeepResponse, {}, *id} : CodexMessages::LineHead{};
    if (hasId || !method) return {};
    CodexMessages::LineHead head{Kind::tooDeepNotification, std::move(*method), 0};
    head.retrying = retrying;
    return head;
}

}  // namespace

CodexMessages::LineHead CodexMessages::scan(std::string_view line) {
    simdjson::dom::element root;
    simdjson::dom::object object;
    const auto error = codexLineParser().parse(line.data(), line.size()).get(root);
    if (error == simdjson::DEPTH_ERROR) return codexTooDeepHead(line);
    if (error != simdjson::SUCCESS || root.get_object().get(object) != simdjson::SUCCESS) return {};
    if (codexNestedDeeper(root, 1)) return codexTooDeepHead(line);
    bool hasId = false, hasOutcome = false, methodIsText = false;
    std::string_view method;
    for (const auto field : object) {
        if (field.key == "id") hasId = true;
        if (field.key == "result" || field.key == "error") hasOutcome = true;
        if (field.key == "method") methodIsText = field.value.get_string().get(method) == simdjson::SUCCESS;
    }
    if (hasId && hasOutcome) return {Kind::response, {}, 0};
    if (!methodIsText) return {};
    return {hasId ? Kind::serverRequest : Kind::notification, std::string(method), 0};
}

std::optional<std::int64_t> CodexMessages::responseId(const nlohmann::json& id) {
    if (!id.is_number_integer() && !id.is_string()) return std::nullopt;
    return CodexLineCodec::integerValue(id);
}

std::string CodexMessages::rpcErrorText(const nlohmann::json& error) {
    std::string text = CodexLineCodec::errorText(error);
    if (!error.is_object()) return text;
    if (const auto data = error.find("data"); data != error.end())
        text += " - " + (data->is_string() ? data->get<std::string>() : data->dump());
    return text;
}

nlohmann::json CodexMessages::elideInlineImages(const nlohmann::json& value) {
    if (value.is_string())
        return codexIsInlineImage(value.get_ref<const std::string&>()) ? nlohmann::json(inlineImagePlaceholder) : value;
    if (value.is_array()) {
        nlohmann::json copy = nlohmann::json::array();
        for (const auto& element : value) copy.push_back(elideInlineImages(element));
        return copy;
    }
    if (value.is_object()) {
        nlohmann::json copy = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) copy[key] = elideInlineImages(member);
        return copy;
    }
    return value;
}

bool CodexMessages::mayHoldInlineImage(std::string_view line) {
    // Only "\u" and "\/" escapes can spell a character of the two markers; a
    // line with either is judged on its decoded texts.
    if (line.find("\\u") != std::string_view::npos || line.find("\\/") != std::string_view::npos) return true;
    return codexIsInlineImage(line);
}

std::optional<std::string> CodexMessages::elideInlineImagesInLine(std::string_view line) {
    if (line.find("\\u") != std::string_view::npos || line.find("\\/") != std::string_view::npos) return std::nullopt;
    std::string elided;
    elided.reserve(line.size());
    std::size_t copied = 0;
    for (std::size_t at = line.find('"'); at != std::string_view::npos; at = line.find('"', at)) {
        std::size_t end = at + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        if (end >= line.size()) return std::nullopt;
        const auto next = line.find_first_not_of(" \t\r\n", end + 1);
        const bool isKey = next != std::string_view::npos && line[next] == ':';
        if (!isKey && codexIsInlineImage(line.substr(at + 1, end - at - 1))) {
            elided.append(line.substr(copied, at - copied));
            elided += '"';
            elided += inlineImagePlaceholder;
            elided += '"';
            copied = end + 1;
        }
        at = end + 1;
    }
    elided.append(line.substr(copied));
    return elided;
}

bool CodexMessages::mayEndTurn(std::string_view method) {
    return method == "turn/completed" || terminalMethods().count(method) != 0;
}

const std::set<std::string, std::less<>>& CodexMessages::terminalMethods() {
    static const std::set<std::string, std::less<>> methods = {"turn/failed", "turn/aborted", "turn/interrupted", "error",
                                                               "session.error"};
    return methods;
}

std::optional<CodexMessages::Outcome> CodexMessages::turnOutcome(std::string_view method, const nlohmann::json& notification) {
    const auto* params = codexMember(notification, "params");
    if (method == "turn/completed") return codexCompletedOutcome(params);
    if (terminalMethods().count(method) != 0) return codexTerminalOutcome(method, params);
    return std::nullopt;
}

bool CodexMessages::isRetryingError(std::string_view method, const nlohmann::json& notification) {
    if (method != "error") return false;
    const auto* params = codexMember(notification, "params");
    const auto* willRetry = params ? codexMember(*params, "willRetry") : nullptr;
    return willRetry && willRetry->is_boolean() && willRetry->get<bool>();
}

}  // namespace tamzil::drivers
