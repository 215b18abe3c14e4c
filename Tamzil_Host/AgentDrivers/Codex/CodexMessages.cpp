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
simdjson::dom::parser makeCodexLineParser() {
    simdjson::dom::parser bounded;
    // Growing for a longer line keeps this depth.
    if (bounded.allocate(64 * 1024, platform::BoundedJson::maxNesting + 1) != simdjson::SUCCESS) throw std::bad_alloc();
    return bounded;
}

simdjson::dom::parser& codexLineParser() {
    thread_local simdjson::dom::parser parser = makeCodexLineParser();
    return parser;
}

// A parser grows to the longest line it has read, several times its size; past a modest
// size it starts afresh once the line is read, so one huge line does not stay reserved.
void releaseLongLineCapacity() {
    auto& parser = codexLineParser();
    if (parser.capacity() > CodexMessages::keptParserCapacity) parser = makeCodexLineParser();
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

// The head of a line nested too deep to be read: a reader that builds nothing and keeps one bit per
// level checks the whole line, at any depth, and notes its top level on the way. A response with a
// readable id must end its request, and a notification may end the turn. Where a member comes twice,
// the last one counts, as when the line is read whole.
class CodexTooDeepHeadReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    CodexMessages::LineHead head() const {
        using Kind = CodexMessages::Kind;
        if (!topIsObject_) return {};
        if (hasId_ && hasOutcome_) return id_ ? CodexMessages::LineHead{Kind::tooDeepResponse, {}, *id_} : CodexMessages::LineHead{};
        if (hasId_ || !method_) return {};
        CodexMessages::LineHead head{Kind::tooDeepNotification, *method_, 0};
        head.retrying = CodexMessages::isRetryingError(*method_, willRetry_ ? &*willRetry_ : nullptr);
        return head;
    }

    bool null() override { return scalar([] { return nlohmann::json(); }); }
    bool boolean(bool value) override { return scalar([value] { return nlohmann::json(value); }); }
    bool number_integer(number_integer_t value) override { return scalar([value] { return nlohmann::json(value); }); }
    bool number_unsigned(number_unsigned_t value) override { return scalar([value] { return nlohmann::json(value); }); }
    bool number_float(number_float_t value, const string_t&) override { return scalar([value] { return nlohmann::json(value); }); }
    bool string(string_t& value) override { return scalar([&value] { return nlohmann::json(std::move(value)); }); }
    bool binary(binary_t&) override { return scalar([] { return nlohmann::json(); }); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            topKey_ = name;
            if (name == "result" || name == "error") hasOutcome_ = true;
            if (name == "id") hasId_ = true;
            // A later "params" replaces an earlier one, its willRetry with it.
            if (name == "params") willRetry_.reset();
        } else if (depth_ == 2 && inParamsObject_) {
            paramsKey_ = name;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value that holds nothing deeper, at the current depth; built only where it is read.
    template <typename Make>
    bool scalar(const Make& make) {
        if (depth_ == 0) return false;  // the line is no object
        if (depth_ == 1) {
            const nlohmann::json value = make();
            noteTopMember(&value);
        }
        if (depth_ == 2 && inParamsObject_ && paramsKey_ == "willRetry") willRetry_ = make();
        return true;
    }
    bool open(bool isObject) {
        if (depth_ == 0) {
            if (!isObject) return false;  // the line is no object
            topIsObject_ = true;
        } else if (depth_ == 1) {
            noteTopMember(nullptr);
            inParamsObject_ = isObject && topKey_ == "params";
        } else if (depth_ == 2 && inParamsObject_ && paramsKey_ == "willRetry") {
            // Its kind without what it holds, which is all the rule reads of it.
            willRetry_ = isObject ? nlohmann::json::object() : nlohmann::json::array();
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) inParamsObject_ = false;
        return true;
    }
    // The value of a top-level member; null for an array or object.
    void noteTopMember(const nlohmann::json* value) {
        if (topKey_ == "id") id_ = value ? CodexMessages::responseId(*value) : std::nullopt;
        if (topKey_ == "method") method_ = value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
    }

    std::size_t depth_ = 0;
    bool topIsObject_ = false;
    std::string topKey_;
    std::string paramsKey_;
    bool inParamsObject_ = false;
    bool hasOutcome_ = false;
    bool hasId_ = false;
    std::optional<std::int64_t> id_;
    std::optional<std::string> method_;
    // The params' last willRetry: a value that holds nothing deeper, or an empty array or object for one that does.
    std::optional<nlohmann::json> willRetry_;
};

CodexMessages::LineHead codexTooDeepHead(std::string_view line) {
    CodexTooDeepHeadReader reader;
    // Strict: the line is one JSON value and nothing after it; anything else is other.
    if (!nlohmann::json::sax_parse(line, &reader, nlohmann::json::input_format_t::json, true)) return {};
    return reader.head();
}

}  // namespace

CodexMessages::LineHead CodexMessages::scan(std::string_view line) {
    auto head = scanWithParser(line);
    releaseLongLineCapacity();
    return head;
}

CodexMessages::LineHead CodexMessages::scanWithParser(std::string_view line) {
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
    const auto* params = codexMember(notification, "params");
    return isRetryingError(method, params ? codexMember(*params, "willRetry") : nullptr);
}

bool CodexMessages::isRetryingError(std::string_view method, const nlohmann::json* willRetry) {
    return method == "error" && willRetry && willRetry->is_boolean() && willRetry->get<bool>();
}

}  // namespace tamzil::drivers
