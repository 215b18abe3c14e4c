// Pushed-code snapshots, their confirmation from the push output, and both reports.
#include "Tamzil_Host/Git/PushedCodeReporter.hpp"

#include "Platform/Text/Utf8Cut.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Git/GitServiceSupport.hpp"
#include "Tamzil_Host/Git/RemoteUrl.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <set>

namespace tamzil::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t perFileCap = 2000;
constexpr std::int64_t perCommitCap = 20000;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

std::optional<std::int64_t> signedCount(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string lowercased(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

PushedCodeReporter::PushedCodeReporter(Dependencies dependencies) : deps_(std::move(dependencies)) {}

void PushedCodeReporter::log(std::string_view level, std::string_view message, const nlohmann::ordered_json& metadata) const {
    if (deps_.logger) deps_.logger->log(level, category, message, metadata);
}

Arguments PushedCodeReporter::authorFilter(const std::string& email) {
    return {"--fixed-strings", "--author=<" + email + ">"};
}

bool PushedCodeReporter::isExcludedPath(std::string_view path) {
    static const std::set<std::string, std::less<>> lockfiles{
        "package-lock.json", "yarn.lock", "pnpm-lock.yaml", "bun.lock", "bun.lockb", "podfile.lock",
        "cargo.lock", "go.sum", "gemfile.lock", "composer.lock", "poetry.lock", "package.resolved"};
    static const std::set<std::string, std::less<>> folders{"vendor", "node_modules", "generated", "gen", ".next", "dist",
                                                            "build", "deriveddata", "pods", ".yarn", "__generated__"};
    const std::string lower = lowercased(path);
    std::vector<std::string_view> components;
    for (const auto piece : split(lower, '/'))
        if (!piece.empty()) components.push_back(piece);
    const std::string_view last = components.empty() ? std::string_view() : components.back();
    if (lockfiles.contains(last)) return true;
    for (const std::string_view suffix : argv(".min.js", ".min.css", ".map"))
        if (last.ends_with(suffix)) return true;
    for (const std::string_view suffix : argv(".pb.go", "_pb.ts", ".pb.swift"))
        if (std::string_view(lower).ends_with(suffix)) return true;
    for (std::size_t i = 0; i + 1 < components.size(); ++i)
        if (folders.contains(components[i])) return true;
    return false;
}

std::optional<std::string> PushedCodeReporter::utcDay(std::string_view date) {
    // yyyy-MM-ddTHH:mm:ss followed by Z or ±HH:MM; no fractional seconds.
    int year, month, day, hour, minute, second;
    if (date.size() < 20 || date[4] != '-' || date[7] != '-' || date[10] != 'T' || date[13] != ':' || date[16] != ':')
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length, int& out) {
        const auto [end, error] = std::from_chars(date.data() + at, date.data() + at + length, out);
        return error == std::errc() && end == date.data() + at + length;
    };
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
        !number(14, 2, minute) || !number(17, 2, second))
        return std::nullopt;
    int offsetSeconds = 0;
    const std::string_view zone = date.substr(19);
    if (zone != "Z") {
        int zoneHours, zoneMinutes;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !number(20, 2, zoneHours) ||
            !number(23, 2, zoneMinutes))
            return std::nullopt;
        offsetSeconds = (zoneHours * 3600 + zoneMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    const std::time_t instant = ::timegm(&local) - offsetSeconds;
    std::tm utc{};
    ::gmtime_r(&instant, &utc);
    char text[16];
    std::strftime(text, sizeof(text), "%Y-%m-%d", &utc);
    return std::string(text);
}

std::vector<v1::agent::PushedCommitBucket> PushedCodeReporter::parseCommitLog(std::string_view text) {
    std::vector<v1::agent::PushedCommitBucket> buckets;
    for (const auto record : split(text, '\x1e')) {
        std::vector<std::string_view> lines;
        for (const auto line : split(record, '\n'))
            if (!line.empty()) lines.push_back(line);
        if (lines.empty()) continue;
        std::vector<std::string_view> header;
        std::string_view rest = lines[0];
        while (header.size() < 2 && !rest.empty()) {
            const auto blank = rest.find(' ');
            const auto piece = rest.substr(0, blank);
            if (!piece.empty()) header.push_back(piece);
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (header.size() < 2 || header[0].size() != 40) continue;
        const auto day = utcDay(header[1]);
        if (!day) continue;
        std::int64_t added = 0, deleted = 0, files = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto parts = split(lines[i], '\t');
            if (parts.size() != 3) continue;
            const auto plus = signedCount(parts[0]);
            const auto minus = signedCount(parts[1]);
            if (!plus || !minus || isExcludedPath(parts[2])) continue;
            added += std::min(*plus, perFileCap);
            deleted += std::min(*minus, perFileCap);
            ++files;
        }
        if (files == 0) continue;
        v1::agent::PushedCommitBucket bucket;
        bucket.set_commit_sha(std::string(header[0]));
        bucket.set_day(*day);
        bucket.set_lines_added(std::min(added, perCommitCap));
        bucket.set_lines_deleted(std::min(deleted, perCommitCap));
        bucket.set_file_changes(files);
        const std::string subject = trimBlanks(rest);
        bucket.set_subject(std::string(platform::Utf8Cut::toCharacters(subject, 120)));
        buckets.push_back(std::move(bucket));
    }
    return buckets;
}

bool PushedCodeReporter::pushLineConfirms(std::string_view line, const PushSnapshot& snapshot) {
    const auto parts = split(line, '\t');
    if (parts.size() != 3) return false;
    if (!parts[1].ends_with(":" + snapshot.ref)) return false;
    const std::string flag = trimBlanks(parts[0]);
    if (flag == "*") return !snapshot.before && parts[2].find("[new branch]") != std::string_view::npos;
    if (!flag.empty() || !snapshot.before) return false;
    const auto dots = parts[2].find("..");
    if (dots == std::string_view::npos || parts[2].find("..", dots + 2) != std::string_view::npos) return false;
    const std::string from = trimBlanks(parts[2].substr(0, dots));
    const std::string to = trimBlanks(parts[2].substr(dots + 2));
    if (from.empty() || to.empty()) return false;
    return snapshot.before->starts_with(from) && snapshot.after.starts_with(to);
}

asio::awaitable<std::optional<PushedCodeReporter::Identity>> PushedCodeReporter::identity(fs::path repository) {
    std::optional<std::string> userId;
    if (deps_.activeUserId) userId = deps_.activeUserId();
    if (!userId) co_return std::nullopt;
    const std::string email = co_await outputOrEmpty(argv("config", "user.email"), repository);
    if (email.empty()) co_return std::nullopt;
    co_return Identity{*userId, deps_.deviceId, email};
}

asio::awaitable<std::optional<PushedCodeReporter::PushSnapshot>> PushedCodeReporter::capturePushSnapshot(
    fs::path repository) {
    try {
        const auto who = co_await identity(repository);
        if (!who) co_return std::nullopt;
        PushSnapshot snapshot;
        snapshot.userId = who->userId;
        snapshot.deviceId = who->deviceId;
        snapshot.ref = co_await runGitRead(argv("symbolic-ref", "--quiet", "HEAD"), repository);
        snapshot.after = co_await runGitRead(argv("rev-parse", "HEAD"), repository);
        const std::string remote = co_await runGit(argv("ls-remote", "--refs", "origin", snapshot.ref), repository);
        const auto first = remote.find_first_of(" \t\n");
        if (!remote.empty()) snapshot.before = remote.substr(0, first);
        if (snapshot.before == snapshot.after) co_return std::nullopt;
        Arguments args = argv("log", snapshot.after);
        if (snapshot.before) args.push_back("^" + *snapshot.before);
        const auto filter = authorFilter(who->email);
        args.insert(args.end(), filter.begin(), filter.end());
        const auto tail = argv("--no-merges", "--numstat", logFormat);
        args.insert(args.end(), tail.begin(), tail.end());
        const std::string log = co_await runGitRead(args, repository);
        snapshot.commits = parseCommitLog(log);
        if (snapshot.commits.empty()) co_return std::nullopt;
        const std::string url = co_await outputOrEmpty(argv("config", "--get", "remote.origin.url"), repository);
        if (const auto names = ownerAndRepoFromRemoteURL(url)) {
            snapshot.repoOwner = names->owner;
            snapshot.repoName = names->repo;
        }
        co_return snapshot;
    } catch (const std::exception&) {
        co_return std::nullopt;  // the push goes on without an event
    }
}

asio::awaitable<void> PushedCodeReporter::reportPush(PushSnapshot snapshot, v1::git::PushLocationContext context,
                                                     v1::Workspace workspace, std::string pushOutput) {
    bool confirmed = false;
    for (const auto line : split(pushOutput, '\n'))
        if (pushLineConfirms(line, snapshot)) {
            confirmed = true;
            break;
        }
    if (!confirmed || !deps_.publishing) co_return;
    v1::agent::PushedCodeEvent event;
    *event.mutable_context() = context;
    *event.mutable_workspace() = std::move(workspace);
    event.set_pushed_at_ms(deps_.nowMs ? deps_.nowMs() : nowMs());
    for (const auto& bucket : snapshot.commits) *event.add_commits() = bucket;
    event.set_repo_owner(snapshot.repoOwner);
    event.set_repo_name(snapshot.repoName);
    if (snapshot.ref.starts_with("refs/heads/")) event.set_branch(snapshot.ref.substr(11));
    event.set_execution_site(v1::agent::EXECUTION_SITE_REMOTE_HOST);
    bool queued = false;
    try {
        co_await deps_.publishing->queuePushedCodeReport(std::move(event), snapshot.userId, snapshot.deviceId);
        queued = true;
    } catch (const std::exception&) {
    }
    if (queued)
        log("info", "shipping report queued", meta("eventId", context.event_id()));
    else
        log("warning", "shipping report could not be saved locally");
}

asio::awaitable<std::vector<v1::agent::PushedCommitBucket>> PushedCodeReporter::recentPushedCommits(fs::path repository,
                                                                                                   std::string email) {
    Arguments args = argv("log", "@{upstream}");
    const auto filter = authorFilter(email);
    args.insert(args.end(), filter.begin(), filter.end());
    const auto tail = argv("--no-merges", "--since=30.days", "--max-count=200", "--numstat", logFormat);
    args.insert(args.end(), tail.begin(), tail.end());
    const std::string log = co_await outputOrEmpty(args, repository);
    co_return parseCommitLog(log);
}

asio::awaitable<void> PushedCodeReporter::reportRecentPushes(fs::path repository) {
    const auto who = co_await identity(repository);
    if (!who || !deps_.publishing) co_return;
    const auto buckets = co_await recentPushedCommits(repository, who->email);
    if (buckets.empty()) co_return;
    v1::agent::UsageReport report;
    report.set_device_id(who->deviceId);
    report.set_machine_id(deps_.machineId);
    report.set_captured_at_ms(deps_.nowMs ? deps_.nowMs() : nowMs());
    report.set_user_id(who->userId);
    for (const auto& bucket : buckets) *report.add_push_buckets() = bucket;
    std::string bytes;
    if (!report.SerializeToString(&bytes)) {
        log("warning", "pushed code report failed", meta("error", "the usage report could not be serialized"));
        co_return;
    }
    std::optional<bool> published;
    std::string failure;
    try {
        published = co_await deps_.publishing->publishUsageReport(who->userId, who->deviceId, bytes);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!published) {
        log("warning", "pushed code report failed", meta("error", failure));
    } else if (*published) {
        log("info", "pushed code reported",
            meta("commits", std::to_string(buckets.size()), "payloadBytes", std::to_string(bytes.size())));
    }
}

}  // namespace tamzil::git
