// Reports of pushed code: per-commit line counts as an outbox event and as a 30-day usage report.
#pragma once

#include "tamzil/v1/agent/agent.pb.h"
#include "Tamzil_Host/Git/GitCommands.hpp"
#include "tamzil/v1/git/git.pb.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {
class BusPublishing;
class RemoteLogger;
}  // namespace tamzil::host

namespace tamzil::git {

class PushedCodeReporter {
public:
    static constexpr const char* category = "pushed-code";
    static constexpr const char* logFormat = "--format=%x1e%H %cI %s";

    struct PushSnapshot {
        std::string userId;
        std::string deviceId;
        std::string ref;
        std::optional<std::string> before;
        std::string after;
        std::vector<v1::agent::PushedCommitBucket> commits;
        std::string repoOwner;
        std::string repoName;
    };

    struct Dependencies {
        std::shared_ptr<host::BusPublishing> publishing;
        // The user of the current bus session; nullopt without one.
        std::function<std::optional<std::string>()> activeUserId;
        std::string deviceId;
        // The host fingerprint of usage reports.
        std::string machineId;
        std::function<std::int64_t()> nowMs;
        host::RemoteLogger* logger = nullptr;
    };

    explicit PushedCodeReporter(Dependencies dependencies);

    // Before the push; nothing when there is no session, no e-mail, no branch or nothing new.
    boost::asio::awaitable<std::optional<PushSnapshot>> capturePushSnapshot(std::filesystem::path repository);
    // After a successful push: the event into the outbox when git confirms the push. Never fails.
    boost::asio::awaitable<void> reportPush(PushSnapshot snapshot, v1::git::PushLocationContext context,
                                            v1::Workspace workspace, std::string pushOutput);
    // The user's commits on the upstream of the last 30 days, published at once. Never fails.
    boost::asio::awaitable<void> reportRecentPushes(std::filesystem::path repository);
    static boost::asio::awaitable<std::vector<v1::agent::PushedCommitBucket>> recentPushedCommits(
        std::filesystem::path repository, std::string email);

    static std::vector<v1::agent::PushedCommitBucket> parseCommitLog(std::string_view text);
    // "--fixed-strings" and "--author=<email>": the address itself, never a pattern.
    static Arguments authorFilter(const std::string& email);
    static bool isExcludedPath(std::string_view path);
    static std::optional<std::string> utcDay(std::string_view date);
    static bool pushLineConfirms(std::string_view line, const PushSnapshot& snapshot);

private:
    struct Identity {
        std::string userId;
        std::string deviceId;
        std::string email;
    };
    boost::asio::awaitable<std::optional<Identity>> identity(std::filesystem::path repository);
    void log(std::string_view level, std::string_view message, const nlohmann::ordered_json& metadata = {}) const;

    Dependencies deps_;
};

}  // namespace tamzil::git
