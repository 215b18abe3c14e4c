// Owner and repository names read out of a git remote's URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::git {

struct OwnerAndRepo {
    std::string owner;
    std::string repo;
    friend bool operator==(const OwnerAndRepo&, const OwnerAndRepo&) = default;
};

struct RemoteLocation {
    std::string host;
    std::string owner;
    std::string repo;
    friend bool operator==(const RemoteLocation&, const RemoteLocation&) = default;
};

// The last two parts of the path (split at "/" and ":"); nothing when the owner holds "@".
std::optional<OwnerAndRepo> ownerAndRepoFromRemoteURL(std::string_view url);
// scp-like "user@host:owner/repo.git" or a URL: host, first path part, last path part.
std::optional<RemoteLocation> parseRemoteURL(const std::optional<std::string>& url);

// The host a remote names: of a URL the authority (which ends at "/", "?" or "#")
// without user information and port; of the scp form "[user@]host:path" (no "/"
// before the ":") the part before the ":" without user information.
std::optional<std::string> remoteHost(std::string_view url);

// Splits at every "/" and ":"; maxSplits < 0 means no limit.
std::vector<std::string> splitOnSlashOrColon(std::string_view text, int maxSplits, bool omitEmpty);

}  // namespace tamzil::git
