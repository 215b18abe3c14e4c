#include "TamzilBus/BusSubjects.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "TamzilBus/SubjectBuilder.hpp"

#include <initializer_list>
#include <vector>

namespace tamzil::bus::BusSubjects {
namespace {

using platform::UnicodeText;

// Besides the subject's own separators and wildcards, every C0 control and DEL: nats-server
// ends a token at a tab and the command line at a line break, so a device id holding one would
// be published elsewhere or end the connection.
bool isReplacedInToken(int codePoint) {
    return codePoint == '.' || codePoint == ' ' || codePoint == '*' || codePoint == '>' ||
           (codePoint >= 0 && codePoint < 0x20) || codePoint == 0x7f;
}

bool isControl(int codePoint) { return codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f); }

// nats-server takes a blank or a line break for the end of a subject and closes a
// connection whose command then makes no sense; control characters have no place in one either.
bool isRefusedInSubject(int codePoint) {
    return codePoint >= 0 && (isControl(codePoint) || UnicodeText::isWhitespaceOrNewline(static_cast<char32_t>(codePoint)));
}

// Empty tokens have no place in a subject either.
bool isPlainSubject(std::string_view subject) {
    bool plain = true;
    UnicodeText::forEachCodePoint(subject, [&plain](int codePoint, std::string_view) {
        if (isRefusedInSubject(codePoint)) plain = false;
    });
    return plain && !subject.empty() && subject.front() != '.' && subject.back() != '.' &&
           subject.find("..") == std::string_view::npos;
}

std::string build(std::string_view prefix, std::initializer_list<std::string_view> identifiers,
                  std::optional<std::string_view> tail = std::nullopt) {
    std::string subject = detail::joinTokens(prefix, identifiers);
    if (tail) {
        subject += '.';
        subject += *tail;
    }
    return subject;
}

std::vector<std::string_view> split(std::string_view subject) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        const auto dot = subject.find('.', start);
        if (dot == std::string_view::npos) {
            tokens.push_back(subject.substr(start));
            return tokens;
        }
        tokens.push_back(subject.substr(start, dot - start));
        start = dot + 1;
    }
}

// Tokens from index (0-based) to the end, joined with ".".
std::string remainder(const std::vector<std::string_view>& tokens, std::size_t from) {
    std::string joined;
    for (std::size_t i = from; i < tokens.size(); ++i) {
        if (i > from) joined += '.';
        joined += tokens[i];
    }
    return joined;
}

bool startsWith(const std::vector<std::string_view>& tokens, std::initializer_list<std::string_view> fixed) {
    std::size_t i = 0;
    for (const auto expected : fixed)
        if (i >= tokens.size() || tokens[i++] != expected) return false;
    return true;
}

// Shared shape of "<fixed...> <id> <id> <rest...>" parsers.
template <typename Result>
std::optional<Result> parseTwoIdsAndRest(std::string_view subject, std::initializer_list<std::string_view> fixed,
                                         std::size_t minimumTokens) {
    const auto tokens = split(subject);
    if (tokens.size() < minimumTokens || !startsWith(tokens, fixed)) return std::nullopt;
    const std::size_t at = fixed.size();
    return Result{std::string(tokens[at]), std::string(tokens[at + 1]), remainder(tokens, at + 2)};
}

std::optional<DeviceSubject> parseExactDevice(std::string_view subject, std::initializer_list<std::string_view> fixed) {
    const auto tokens = split(subject);
    if (tokens.size() != fixed.size() + 2 || !startsWith(tokens, fixed)) return std::nullopt;
    return DeviceSubject{std::string(tokens[fixed.size()]), std::string(tokens[fixed.size() + 1])};
}

}  // namespace

std::string token(std::string_view text) {
    const auto trimmed = UnicodeText::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return "_";
    return tokenReplacements(trimmed);
}

std::string tokenReplacements(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    UnicodeText::forEachCodePoint(text, [&out](int codePoint, std::string_view bytes) {
        if (isReplacedInToken(codePoint))
            out += '_';
        else
            out += bytes;
    });
    return out;
}

bool isPlainToken(std::string_view text) {
    bool plain = !text.empty();
    UnicodeText::forEachCodePoint(text, [&plain](int codePoint, std::string_view) {
        if (codePoint < 0 || isReplacedInToken(codePoint) || isRefusedInSubject(codePoint)) plain = false;
    });
    return plain;
}

std::string inbox(std::string_view user) { return build("_INBOX.", {user}); }
std::string rpc(std::string_view user, std::string_view device, std::string_view method) {
    return build("rpc.", {user, device}, method);
}
std::string rpcWildcard(std::string_view user, std::string_view device) { return build("rpc.", {user, device}, ">"); }
std::string srpc(std::string_view user, std::string_view device, std::string_view method) {
    return build("srpc.", {user, device}, method);
}
std::string srpcWildcard(std::string_view user, std::string_view device) { return build("srpc.", {user, device}, ">"); }
std::string wake(std::string_view user, std::string_view device) { return build("wake.", {user, device}); }
std::string deviceEvent(std::string_view user, std::string_view device, std::string_view event) {
    return build("device.event.", {user, device}, event);
}
std::string deviceEventWildcard(std::string_view user, std::string_view device) {
    return build("device.event.", {user, device}, ">");
}
std::string deviceEventScoped(std::string_view user, std::string_view device, std::string_view event,
                              std::string_view id) {
    return build("device.event.", {user, device}, event) + "." + token(id);
}
std::string deviceQueue(std::string_view user, std::string_view device, std::string_view item) {
    return build("device.queue.", {user, device}, item);
}
std::string deviceCast(std::string_view user, std::string_view name) { return build("device.cast.", {user}, name); }
std::string deviceCastWildcard(std::string_view user) { return build("device.cast.", {user}, ">"); }
std::string presence(std::string_view user, std::string_view device) { return build("device.presence.", {user, device}); }
std::string workspaceEvent(std::string_view user, std::string_view workspace, std::string_view event) {
    return build("workspace.event.", {user, workspace}, event);
}
std::string workspaceEventWildcard(std::string_view user, std::string_view workspace) {
    return build("workspace.event.", {user, workspace}, ">");
}
std::string usageReport(std::string_view user, std::string_view device) {
    return build("agent.usage_report.", {user, device});
}

std::optional<RpcSubject> parseRpc(std::string_view subject) {
    return parseTwoIdsAndRest<RpcSubject>(subject, {"rpc"}, 5);
}
std::optional<RpcSubject> parseSrpc(std::string_view subject) {
    return parseTwoIdsAndRest<RpcSubject>(subject, {"srpc"}, 5);
}
std::optional<DeviceEventSubject> parseDeviceEvent(std::string_view subject) {
    return parseTwoIdsAndRest<DeviceEventSubject>(subject, {"device", "event"}, 6);
}
std::optional<WorkspaceEventSubject> parseWorkspaceEvent(std::string_view subject) {
    return parseTwoIdsAndRest<WorkspaceEventSubject>(subject, {"workspace", "event"}, 6);
}
std::optional<DeviceQueueSubject> parseDeviceQueue(std::string_view subject) {
    return parseTwoIdsAndRest<DeviceQueueSubject>(subject, {"device", "queue"}, 5);
}
std::optional<DeviceCastSubject> parseDeviceCast(std::string_view subject) {
    const auto tokens = split(subject);
    if (tokens.size() < 4 || !startsWith(tokens, {"device", "cast"})) return std::nullopt;
    return DeviceCastSubject{std::string(tokens[2]), remainder(tokens, 3)};
}
std::optional<DeviceSubject> parsePresence(std::string_view subject) {
    return parseExactDevice(subject, {"device", "presence"});
}
std::optional<DeviceSubject> parseWake(std::string_view subject) { return parseExactDevice(subject, {"wake"}); }

std::optional<std::string> streamSubjectLengthRefusal(const std::optional<std::string>& subject) {
    if (!subject || subject->size() <= maxCallerSubjectBytes) return std::nullopt;
    return "X-Stream-Subject is longer than " + std::to_string(maxCallerSubjectBytes) + " bytes";
}

bool isDeviceEventSubject(std::string_view subject, std::string_view user) {
    const std::string prefix = "device.event." + token(user) + ".";
    return subject.size() <= maxCallerSubjectBytes && subject.starts_with(prefix) &&
           subject.find_first_of("*>") == std::string_view::npos && isPlainSubject(subject);
}

bool addressesDevice(std::string_view subject, std::string_view user, std::string_view device) {
    const std::string base = "device.event." + token(user) + "." + token(device);
    if (!subject.starts_with(base)) return false;
    return subject.size() == base.size() || subject[base.size()] == '.';
}

std::string digestKey(std::string_view a, std::string_view b) {
    std::string input;
    input.reserve(a.size() + 1 + b.size());
    input.append(a);
    input.push_back('\0');
    input.append(b);
    return platform::hexLower(platform::sha256(input));
}

}  // namespace tamzil::bus::BusSubjects
