// The two remote URL parsers of repository info and pushed-code reports.
#include "Tamzil_Host/Git/RemoteUrl.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <regex>

namespace tamzil::git {

namespace {

std::string_view dropSuffix(std::string_view text, std::string_view suffix) {
    if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
    return text;
}

// The host and path of "scheme://[user@]host[:port]/path"; nothing without a scheme or a host.
std::optional<std::pair<std::string, std::string>> hostAndPath(std::string_view url) {
    static const std::regex form(R"(^([A-Za-z][A-Za-z0-9+.-]*)://(?:[^@/?#]*@)?(\[[^\]]*\]|[^:/?#]*)(?::[0-9]*)?([^?#]*)(?:[?#].*)?$)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(url.begin(), url.end(), match, form)) return std::nullopt;
    std::string host = match[2].str();
    if (host.empty()) return std::nullopt;
    return std::pair{host, match[3].str()};
}

}  // namespace

std::vector<std::string> splitOnSlashOrColon(std::string_view text, int maxSplits, bool omitEmpty) {
    std::vector<std::string> parts;
    int splits = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '/' && text[i] != ':') continue;
        if (maxSplits >= 0 && splits >= maxSplits) break;
        ++splits;
        if (!omitEmpty || i > start) parts.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (!omitEmpty || start < text.size()) parts.emplace_back(text.substr(start));
    return parts;
}

std::optional<OwnerAndRepo> ownerAndRepoFromRemoteURL(std::string_view url) {
    const auto text = dropSuffix(platform::UnicodeText::trimWhitespaceAndNewlines(url), ".git");
    const auto parts = splitOnSlashOrColon(text, -1, true);
    if (parts.size() < 2) return std::nullopt;
    OwnerAndRepo result{parts[parts.size() - 2], parts.back()};
    if (result.owner.empty() || result.repo.empty() || result.owner.find('@') != std::string::npos) return std::nullopt;
    return result;
}

std::optional<RemoteLocation> parseRemoteURL(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    std::string_view text = *url;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    static const std::regex scpLike(R"(^([^@\s]+)@([^:]+):([^/]+)/(.+?)(?:\.git)?/?$)");
    std::match_results<std::string_view::const_iterator> match;
    if (std::regex_match(text.begin(), text.end(), match, scpLike) && match[2].length() > 0 &&
        match[3].length() > 0 && match[4].length() > 0)
        return RemoteLocation{match[2].str(), match[3].str(), match[4].str()};

    const auto parsed = hostAndPath(text);
    if (!parsed) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    const std::string& path = parsed->second;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) parts.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    const std::string owner = parts.front();
    const std::string repo(dropSuffix(parts.back(), ".git"));
    if (owner.empty() || repo.empty()) return std::nullopt;
    return RemoteLocation{parsed->first, owner, repo};
}

}  // namespace tamzil::git
