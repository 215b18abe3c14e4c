// What header lines travel between the preview gateway and a local server, in both directions.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tamzil::host {

// Outgoing header fields in the order first added; one entry per name (letter case aside).
class PreviewHeaderFields {
public:
    // Joins a repeated name's values: cookies with "; ", others with ", ".
    void add(const std::string& name, const std::string& value);
    // Replaces every value of the name.
    void set(const std::string& name, const std::string& value);
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>>::iterator find(std::string_view name);
    std::vector<std::pair<std::string, std::string>> entries_;
};

class PreviewHeaderRules {
public:
    using NameSet = std::unordered_set<std::string>;

    // The 17 hop-by-hop, framing and forwarding names never relayed.
    static const NameSet& proxyStrippedHeaders();
    // Those and the four WebSocket handshake names.
    static const NameSet& webSocketStrippedHeaders();

    // Adds each "name: value" line whose name is not stripped, in order. A line
    // that would change the request's framing (a name that is no token, a value
    // with CR, LF or NUL) is skipped like one that does not parse.
    static void forwardHeaderLines(const std::vector<std::string>& lines, const NameSet& stripped,
                                   PreviewHeaderFields& fields);
    // X-Forwarded-Proto "https", and X-Forwarded-Host from the first host line.
    static void applyForwardedHeaders(PreviewHeaderFields& fields, const std::vector<std::string>& lines);
    // The first line whose trimmed name matches, its value trimmed of blanks and tabs.
    static std::optional<std::string> previewHeaderValue(const std::vector<std::string>& lines, std::string_view name);
    // The local answer's header lines as relayed, without the stripped names.
    static std::vector<std::string> responseHeaderLines(const boost::beast::http::fields* response);
};

std::string previewLowered(std::string_view text);
// Without blanks and tabs at either end (line breaks stay).
std::string_view previewTrimmedBlanks(std::string_view text);
// The method a local request is sent with: upper-cased, "GET" when empty.
std::string previewRequestMethod(std::string_view method);

}  // namespace tamzil::host
