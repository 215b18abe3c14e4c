// The two remote URL parsers of repository info and pushed-code reports.
#include "Tamzil_Host/Git/RemoteUrl.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <cctype>

namespace tamzil::git {

namespace {

std::string_view dropSuffix(std::string_view text, std::string_view suffix) {
    if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
    return text;
}

// The host and path of "scheme://[user@]host[:port]/path"; nothing without a scheme or a host.
std::optional<std::pair<std::string, std::string>> hostAndPath(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    for (char c : url.substr(0, schemeEnd))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    path = path.substr(0, path.find_first_of("?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    return std::pair{std::string(host), std::string(path)};
}

// "user@host:owner/repo[.git][/]"; the repository may hold further "/".
std::optional<RemoteLocation> scpLike(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    for (char c : text.substr(0, at))
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return std::nullopt;
    const auto colon = text.find(':', at + 1);
    if (colon == std::string_view::npos || colon == at + 1) return std::nullopt;
    const auto slash = text.find('/', colon + 1);
    if (slash == std::string_view::npos || slash == colon + 1) return std::nullopt;
    std::string_view repo = text.substr(slash + 1);
    if (repo.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
    if (repo.size() > 1 && repo.ends_with('/')) repo.remove_suffix(1);
    if (repo.size() > 4 && repo.ends_with(".git")) repo.remove_suffix(4);
    if (repo.empty()) return std::nullopt;
    return RemoteLocation{std::string(text.substr(at + 1, colon - at - 1)), std::string(text.substr(colon + 1, slash - colon - 1)),
                          std::string(repo)};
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

std::optional<std::string> remoteHost(std::string_view url) {
    const std::string_view text = platform::UnicodeText::trimWhitespaceAndNewlines(url);
    if (text.find("://") != std::string_view::npos) {
        const auto parsed = hostAndPath(text);
        if (!parsed) return std::nullopt;
        return parsed->first;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find('/') < colon) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::optional<RemoteLocation> parseRemoteURL(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    std::string_view text = *url;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    if (auto location = scpLike(text)) return location;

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
