// MCP server configuration: endpoint URLs, server names and the three agent shapes.
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"

#include "Platform/Keychain/HostKeychain.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <utility>
#include <vector>

namespace tamzil::agents {

namespace {

bool isUnreservedInUrl(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Every byte but the unreserved ones escaped, so "&", "=", "#", "+", "?" and "/" in an id stay inside
// its query value or its one path segment.
std::string percentEncoded(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreservedInUrl(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0f];
        }
    }
    return encoded;
}

std::string queryText(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string query;
    for (const auto& [name, value] : items) {
        if (!query.empty()) query += '&';
        query += percentEncoded(name) + "=" + percentEncoded(value);
    }
    return query;
}

// Lower-cased, each code point that is neither a letter nor a number as "_".
std::string nameCharacters(const std::string& text) {
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(text);
    lowered.toLower(icu::Locale::getRoot());
    icu::UnicodeString mapped;
    for (int32_t i = 0; i < lowered.length();) {
        const UChar32 c = lowered.char32At(i);
        if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK))
            mapped.append(c);
        else
            mapped.append(static_cast<UChar32>('_'));
        i = lowered.moveIndex32(i, 1);
    }
    std::string result;
    mapped.toUTF8String(result);
    return result;
}

std::string collapsedUnderscores(const std::string& text) {
    std::string result;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!result.empty()) result += '_';
        result += piece;
        piece.clear();
    };
    for (const char c : text) {
        if (c == '_')
            flush();
        else
            piece += c;
    }
    flush();
    return result;
}

// "." and ".." stay dot segments even escaped (URL parsers read "%2E%2E" as ".."), so no path holds them.
bool isUsableReferenceId(const std::string& id) { return !id.empty() && id != "." && id != ".."; }

// Each reference with a usable id, with its name unique among those before it.
template <class Visit>
void forEachNamedReference(const McpServerConfiguration::References& references, Visit&& visit) {
    std::set<std::string> used;
    for (const auto& reference : references) {
        if (!isUsableReferenceId(reference.id())) continue;
        std::string name = McpServerConfiguration::serverName(reference, used);
        used.insert(name);
        visit(reference, std::move(name));
    }
}

}  // namespace

std::optional<std::string> McpServerConfiguration::deviceToken() const {
    if (!settings_.keychain) return std::nullopt;
    auto read = settings_.keychain->read(platform::HostKeychain::deviceTokenAccount);
    if (!read.text || read.text->empty()) return std::nullopt;
    return std::move(read.text);
}

std::string McpServerConfiguration::workspaceKey(const std::string& workspace) const {
    if (workspace.empty()) return {};
    return bus::BusSubjects::digestKey(settings_.hostDeviceId, workspace);
}

std::string McpServerConfiguration::serverUrl(const v1::agent::McpServerRef& reference,
                                              const std::string& workspaceKey) const {
    std::string base = settings_.webApiAddress;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + (reference.builtin() ? "/api/mcp/" : "/api/mcp/proxy/") + percentEncoded(reference.id());
    std::vector<std::pair<std::string, std::string>> items;
    if (!workspaceKey.empty()) items.emplace_back("workspace", workspaceKey);
    if (!reference.client_device_id().empty()) items.emplace_back("client", reference.client_device_id());
    const std::string query = queryText(items);
    if (!query.empty()) url += "?" + query;
    return url;
}

std::string McpServerConfiguration::serverName(const v1::agent::McpServerRef& reference, const std::set<std::string>& used) {
    const std::string& source = reference.label().empty() ? reference.id() : reference.label();
    std::string name = collapsedUnderscores(nameCharacters(source));
    if (name.empty()) name = "server";
    if (!used.count(name)) return name;
    for (int suffix = 2;; ++suffix) {
        std::string candidate = name + "_" + std::to_string(suffix);
        if (!used.count(candidate)) return candidate;
    }
}

std::optional<nlohmann::json> McpServerConfiguration::mcpServerConfigs(const References& references,
                                                                       const std::string& workspace) const {
    const auto token = deviceToken();
    if (!token) {
        logMissingToken(references);
        return std::nullopt;
    }
    return sidecarServers(references, workspace, "Bearer " + *token);
}

std::optional<McpServerConfiguration::TokenInEnvironment> McpServerConfiguration::claudeMcpServerConfigs(
    const References& references, const std::string& workspace) const {
    auto token = deviceToken();
    if (!token) {
        logMissingToken(references);
        return std::nullopt;
    }
    auto servers = sidecarServers(references, workspace, std::string("Bearer ${") + tokenVariable + "}");
    if (!servers) return std::nullopt;
    return TokenInEnvironment{std::move(*servers), std::move(*token)};
}

void McpServerConfiguration::logMissingToken(const References& references) const {
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["refs"] = references.size();
    if (settings_.logger) settings_.logger->log("warning", category, "MCP servers skipped — no device token", metadata);
}

std::optional<nlohmann::json> McpServerConfiguration::sidecarServers(const References& references, const std::string& workspace,
                                                                     const std::string& authorization) const {
    if (references.empty()) return std::nullopt;
    const std::string key = workspaceKey(workspace);
    nlohmann::json servers = nlohmann::json::object();
    forEachNamedReference(references, [&](const v1::agent::McpServerRef& reference, std::string name) {
        nlohmann::json headers = {{"Authorization", authorization}};
        if (!key.empty()) headers[workspaceHeader] = key;
        servers[name] = {{"type", "http"}, {"url", serverUrl(reference, "")}, {"headers", std::move(headers)}};
    });
    return servers;
}

std::optional<nlohmann::json> McpServerConfiguration::codexMcpServerConfig(const References& references,
                                                                           const std::string& workspace) const {
    if (references.empty() || !deviceToken()) return std::nullopt;
    const std::string key = workspaceKey(workspace);
    nlohmann::json servers = nlohmann::json::object();
    forEachNamedReference(references, [&](const v1::agent::McpServerRef& reference, std::string name) {
        servers[name] = {{"url", serverUrl(reference, key)}, {"bearer_token_env_var", tokenVariable}};
    });
    return servers;
}

nlohmann::json McpServerConfiguration::cursorMcpServerConfigs(const References& references,
                                                              const std::string& workspace) const {
    nlohmann::json servers = nlohmann::json::array();
    if (references.empty()) return servers;
    const auto token = deviceToken();
    if (!token) return servers;
    const std::string key = workspaceKey(workspace);
    forEachNamedReference(references, [&](const v1::agent::McpServerRef& reference, std::string name) {
        nlohmann::json headers = nlohmann::json::array();
        headers.push_back({{"name", "Authorization"}, {"value", "Bearer " + *token}});
        if (!key.empty()) headers.push_back({{"name", workspaceHeader}, {"value", key}});
        servers.push_back({{"type", "http"}, {"name", std::move(name)}, {"url", serverUrl(reference, "")},
                           {"headers", std::move(headers)}});
    });
    return servers;
}

}  // namespace tamzil::agents
