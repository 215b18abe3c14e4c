// Header forwarding to local servers and relaying of their answers' headers.
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"

#include "Tamzil_Host/Terminals/LoopbackFetch.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace tamzil::host {

std::string_view previewTrimmedBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string previewRequestMethod(std::string_view method) {
    std::string upper(method);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return upper.empty() ? "GET" : upper;
}

std::string previewLowered(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return lowered;
}

std::vector<std::pair<std::string, std::string>>::iterator PreviewHeaderFields::find(std::string_view name) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& entry) { return boost::algorithm::iequals(entry.first, name); });
}

void PreviewHeaderFields::add(const std::string& name, const std::string& value) {
    const auto existing = find(name);
    if (existing == entries_.end()) {
        entries_.emplace_back(name, value);
        return;
    }
    existing->second += boost::algorithm::iequals(name, "cookie") ? "; " : ", ";
    existing->second += value;
}

void PreviewHeaderFields::set(const std::string& name, const std::string& value) {
    const auto existing = find(name);
    if (existing == entries_.end()) entries_.emplace_back(name, value);
    else existing->second = value;
}

std::optional<std::string> PreviewHeaderFields::value(std::string_view name) const {
    const auto existing = const_cast<PreviewHeaderFields*>(this)->find(name);
    if (existing == entries_.end()) return std::nullopt;
    return existing->second;
}

const PreviewHeaderRules::NameSet& PreviewHeaderRules::proxyStrippedHeaders() {
    static const NameSet names{"host",           "connection",        "keep-alive",       "proxy-authenticate",
                               "proxy-authorization", "te",           "trailer",          "transfer-encoding",
                               "upgrade",        "content-length",    "content-encoding", "x-forwarded-proto",
                               "x-forwarded-host", "x-forwarded-for", "x-forwarded-port", "x-forwarded-ssl",
                               "forwarded"};
    return names;
}

const PreviewHeaderRules::NameSet& PreviewHeaderRules::webSocketStrippedHeaders() {
    static const NameSet names = [] {
        auto all = proxyStrippedHeaders();
        all.insert({"sec-websocket-key", "sec-websocket-version", "sec-websocket-protocol", "sec-websocket-extensions"});
        return all;
    }();
    return names;
}

void PreviewHeaderRules::forwardHeaderLines(const std::vector<std::string>& lines, const NameSet& stripped,
                                            PreviewHeaderFields& fields) {
    for (const auto& line : lines) {
        const auto separator = line.find(": ");
        if (separator == std::string::npos) continue;
        const auto name = line.substr(0, separator);
        const auto value = line.substr(separator + 2);
        if (stripped.contains(previewLowered(name))) continue;
        if (!LoopbackFetch::isToken(name) || !LoopbackFetch::isFieldValue(value)) continue;
        fields.add(name, value);
    }
}

void PreviewHeaderRules::applyForwardedHeaders(PreviewHeaderFields& fields, const std::vector<std::string>& lines) {
    fields.set("X-Forwarded-Proto", "https");
    for (const auto& line : lines) {
        const auto separator = line.find(": ");
        if (separator == std::string::npos || previewLowered(line.substr(0, separator)) != "host") continue;
        const auto value = line.substr(separator + 2);
        if (LoopbackFetch::isFieldValue(value)) fields.set("X-Forwarded-Host", value);
        return;
    }
}

std::optional<std::string> PreviewHeaderRules::previewHeaderValue(const std::vector<std::string>& lines,
                                                                  std::string_view name) {
    const auto wanted = previewLowered(name);
    for (const std::string_view line : lines) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (previewLowered(previewTrimmedBlanks(line.substr(0, colon))) == wanted)
            return std::string(previewTrimmedBlanks(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::vector<std::string> PreviewHeaderRules::responseHeaderLines(const boost::beast::http::fields* response) {
    std::vector<std::string> lines;
    if (!response) return lines;
    for (const auto& field : *response) {
        const std::string name(field.name_string());
        if (proxyStrippedHeaders().contains(previewLowered(name))) continue;
        lines.push_back(name + ": " + std::string(field.value()));
    }
    return lines;
}

}  // namespace tamzil::host
