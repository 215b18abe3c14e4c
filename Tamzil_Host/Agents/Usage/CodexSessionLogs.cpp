// Finding the newest rate-limit snapshot across the Codex session files and turning it into windows.
#include "Tamzil_Host/Agents/Usage/CodexSessionLogs.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Usage/BackwardLineReader.hpp"
#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace tamzil::agents {

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point lstatModificationTime(const struct stat& status) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

void collectSessionFiles(const std::filesystem::path& root, std::vector<CodexSessionLogs::SessionFile>& files) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(root, std::filesystem::directory_options::skip_permission_denied, error);
    if (error) return;
    for (const std::filesystem::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) break;
        const auto& path = walk->path();
        if (path.extension() != ".jsonl") continue;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        files.push_back({path, lstatModificationTime(status)});
    }
}

// A line qualifies when payload.rate_limits is an object holding primary or secondary as an object.
const nlohmann::json* qualifyingRateLimits(const nlohmann::json& line) {
    const auto* payload = UsageRecords::objectMember(line, "payload");
    if (payload == nullptr) return nullptr;
    const auto* rateLimits = UsageRecords::objectMember(*payload, "rate_limits");
    if (rateLimits == nullptr) return nullptr;
    if (UsageRecords::objectMember(*rateLimits, "primary") == nullptr &&
        UsageRecords::objectMember(*rateLimits, "secondary") == nullptr)
        return nullptr;
    return rateLimits;
}

std::int64_t snapshotTimeMs(const nlohmann::json& line, Clock::time_point fileTime) {
    if (const auto text = UsageRecords::textMember(line, "timestamp"))
        if (const auto ms = UsageRecords::internetDateTimeMs(*text)) return *ms;
    return UsageRecords::epochMs(fileTime);
}

}  // namespace

CodexSessionLogs::CodexSessionLogs(std::filesystem::path home) : home_(std::move(home)) {}

std::vector<CodexSessionLogs::SessionFile> CodexSessionLogs::sessionFiles() const {
    std::vector<SessionFile> files;
    collectSessionFiles(home_ / ".codex" / "sessions", files);
    collectSessionFiles(home_ / ".codex" / "archived_sessions", files);
    std::stable_sort(files.begin(), files.end(),
                     [](const SessionFile& a, const SessionFile& b) { return a.modified > b.modified; });
    return files;
}

std::optional<CodexSessionLogs::Snapshot> CodexSessionLogs::readSnapshot(const SessionFile& file) {
    auto reader = BackwardLineReader::open(file.path);
    if (!reader) return std::nullopt;
    while (auto line = reader->previousLine()) {
        if (line->find("rate_limits") == std::string::npos) continue;
        // Decoded per line: bytes that are not UTF-8 elsewhere in the file do not hide this one.
        if (!platform::UnicodeText::isValidUtf8(*line)) continue;
        const auto parsed = platform::BoundedJson::parse(*line);
        if (!parsed) continue;
        const auto* rateLimits = qualifyingRateLimits(*parsed);
        if (rateLimits == nullptr) continue;
        return Snapshot{snapshotTimeMs(*parsed, reader->modificationTime()), *rateLimits};
    }
    return std::nullopt;
}

std::optional<CodexSessionLogs::Snapshot> CodexSessionLogs::latestSnapshot() const {
    for (const auto& file : sessionFiles())
        if (auto snapshot = readSnapshot(file)) return snapshot;
    return std::nullopt;
}

v1::agent::AgentUsage CodexSessionLogs::reconstructedRecord(const Snapshot& snapshot) {
    const auto& limits = snapshot.rateLimits;
    v1::agent::AgentUsage usage;
    usage.set_agent_id(UsageRecords::codex);
    usage.set_available(true);
    usage.set_plan(UsageRecords::textMember(limits, "plan_type").value_or(""));
    usage.set_rate_limit_reached(UsageRecords::textMember(limits, "rate_limit_reached_type").value_or(""));
    usage.set_captured_at_ms(snapshot.timestampMs);
    usage.set_detail(UsageRecords::codexReconstructed);
    for (const auto& row : UsageRecords::codexWindowRows) {
        const auto* window = UsageRecords::objectMember(limits, row.key);
        if (window == nullptr) continue;
        auto* out = usage.add_windows();
        out->set_id(row.key);
        out->set_used_percent(UsageRecords::numberMember(*window, "used_percent").value_or(0.0));
        const std::int64_t minutes = UsageRecords::integerMember(*window, "window_minutes").value_or(0);
        out->set_window_minutes(minutes);
        out->set_resets_at(UsageRecords::integerMember(*window, "resets_at").value_or(0));
        out->set_label(UsageRecords::windowLabel(minutes, row.fallbackLabel));
    }
    return usage;
}

v1::agent::AgentUsage CodexSessionLogs::usageFromSessionLogs() const {
    const auto snapshot = latestSnapshot();
    if (!snapshot) return UsageRecords::unavailable(UsageRecords::codex, UsageRecords::codexUnavailable);
    return reconstructedRecord(*snapshot);
}

}  // namespace tamzil::agents
