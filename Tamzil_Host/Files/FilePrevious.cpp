// fs.previous and fs.sql: a file's current and previous versions from the mirror, and read-only SQL over it.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Files/HandlerSupport.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <limits>

namespace tamzil::files {

namespace {

constexpr const char* previousCategory = "fs.previous";

// "~" expanded, an absolute path inside the root made relative, leading "/" removed.
std::string mirrorKey(const std::string& root, const std::string& path, const std::string& home) {
    std::string key = path;
    if (key == "~") key = home;
    else if (key.starts_with("~/")) key = home + key.substr(1);
    if (key.starts_with('/')) {
        const std::string standardKey = standardizePath(key);
        const std::string standardRoot = standardizePath(root);
        if (standardKey == standardRoot) key.clear();
        else if (standardKey.starts_with(standardRoot == "/" ? standardRoot : standardRoot + "/"))
            key = standardKey.substr(standardRoot == "/" ? 1 : standardRoot.size() + 1);
    }
    const auto first = key.find_first_not_of('/');
    return first == std::string::npos ? std::string() : key.substr(first);
}

nlohmann::json hashOrNull(const std::optional<FileMirror::Snapshot>& snapshot) {
    return snapshot ? nlohmann::json(snapshot->hash) : nlohmann::json(nullptr);
}

}  // namespace

v1::fs::MirrorSnapshot FileService::mirrorSnapshotMessage(const FileMirror::Snapshot& snapshot) {
    v1::fs::MirrorSnapshot message;
    message.set_path(snapshot.path);
    message.set_content(snapshot.content);
    message.set_is_binary(snapshot.isBinary);
    message.set_hash(snapshot.hash);
    message.set_size(snapshot.size);
    message.set_content_length(snapshot.contentLength);
    message.set_line_count(static_cast<std::int32_t>(snapshot.lineCount));
    message.set_last_modified(snapshot.lastModified);
    return message;
}

FileService::PreviousTarget FileService::previousTarget(const v1::fs::PreviousRequest& request) const {
    PreviousTarget target;
    target.root = workspaceRoot(request.workspace());
    if (request.path().empty()) refuse("path is required", BusErrorCode::invalidArgument);
    target.key = mirrorKey(target.root, request.path(), homeDirectory());
    target.resolved = resolvePath(target.root, target.key, false);
    return target;
}

FileService::PreviousAttempt FileService::lookAtPrevious(const PreviousTarget& target, int attempt) const {
    const auto record = dependencies_.mirror->record(target.root, target.key);
    const auto live = FileMirror::makeSnapshot(target.root, target.resolved);
    v1::fs::PreviousResponse reply;
    host::LogMetadata metadata{{"path", target.key}, {"attempt", attempt}};
    auto decide = [&](const char* message) {
        dependencies_.logger->log("info", previousCategory, message, metadata);
        return PreviousAttempt{reply};
    };
    if (record && live && live->hash != record->current.hash) {
        *reply.mutable_current() = mirrorSnapshotMessage(*live);
        *reply.mutable_previous() = mirrorSnapshotMessage(record->current);
        metadata["reason"] = "live_ahead_of_mirror";
        metadata["liveHash"] = live->hash;
        metadata["mirrorCurrentHash"] = record->current.hash;
        metadata["hasMirrorPrevious"] = record->previous.has_value();
        return decide("using live current with mirror current as previous");
    }
    if (record && record->previous) {
        *reply.mutable_current() = mirrorSnapshotMessage(record->current);
        *reply.mutable_previous() = mirrorSnapshotMessage(*record->previous);
        metadata["reason"] = live ? "mirror_ready" : "live_unavailable";
        metadata["currentHash"] = record->current.hash;
        metadata["previousHash"] = record->previous->hash;
        return decide(live ? "using mirror previous" : "using mirror previous without live current");
    }
    if (attempt < previousAttempts) {
        dependencies_.logger->log(
            "debug", previousCategory, "waiting for previous snapshot",
            host::LogMetadata{{"path", target.key},
                              {"attempt", attempt},
                              {"nextAttempt", attempt + 1},
                              {"hasRecord", record.has_value()},
                              {"hasLive", live.has_value()},
                              {"hasPrevious", record && record->previous.has_value()},
                              {"liveHash", hashOrNull(live)},
                              {"mirrorCurrentHash", record ? nlohmann::json(record->current.hash) : nlohmann::json(nullptr)}});
    }
    return {};
}

v1::fs::PreviousResponse FileService::previousAfterRetries(const PreviousTarget& target) const {
    const auto record = dependencies_.mirror->record(target.root, target.key);
    v1::fs::PreviousResponse reply;
    if (!record) {
        dependencies_.logger->log("warning", previousCategory, "no mirror snapshot after retries",
                                  host::LogMetadata{{"path", target.key}, {"attempts", previousAttempts}});
        return reply;
    }
    dependencies_.logger->log("warning", previousCategory, "returning mirror snapshot after retries",
                              host::LogMetadata{{"path", target.key},
                                                {"attempts", previousAttempts},
                                                {"hasPrevious", record->previous.has_value()},
                                                {"currentHash", record->current.hash},
                                                {"previousHash", hashOrNull(record->previous)}});
    *reply.mutable_current() = mirrorSnapshotMessage(record->current);
    if (record->previous) *reply.mutable_previous() = mirrorSnapshotMessage(*record->previous);
    return reply;
}

boost::asio::awaitable<v1::fs::PreviousResponse> FileService::previous(v1::fs::PreviousRequest request,
                                                                      std::optional<platform::TimerClock::time_point> startBy) {
    // It only reads, so any step that finds the caller's bound over ends the call. Each step
    // owns what it uses: one written off at its bound may end after this frame.
    const auto self = shared_from_this();
    const auto runner = dependencies_.diskWork;
    const host::DiskStep step = diskStepOf(request);
    std::function<PreviousTarget()> resolve = [self, request] { return self->previousTarget(request); };
    const PreviousTarget target = co_await runner->run(step, std::move(resolve), startBy);
    for (int attempt = 1; attempt <= previousAttempts; ++attempt) {
        std::function<PreviousAttempt()> look = [self, target, attempt] { return self->lookAtPrevious(target, attempt); };
        const PreviousAttempt outcome = co_await runner->run(step, std::move(look), startBy);
        if (outcome.reply) co_return *outcome.reply;
        if (attempt == previousAttempts) break;
        // The pause frees the caller's thread; a cancelled request ends here.
        const auto here = co_await boost::asio::this_coro::executor;
        platform::Timer pause(here, "previous snapshot retry pause", dependencies_.previousRetryPause);
        auto paused = pause.async_wait(boost::asio::use_awaitable);
        co_await std::move(paused);
    }
    std::function<v1::fs::PreviousResponse()> last = [self, target] { return self->previousAfterRetries(target); };
    const v1::fs::PreviousResponse reply = co_await runner->run(step, std::move(last), startBy);
    co_return reply;
}

v1::fs::SqlResponse FileService::sql(const v1::fs::SqlRequest& request) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::vector<std::string> params(request.params().begin(), request.params().end());
    FileMirror::QueryResult result =
        dependencies_.mirror->query(root, request.query(), params, dependencies_.sqlReplyLimit);
    nlohmann::json rows = nlohmann::json::array();
    for (auto& row : result.rows) {
        // A cast of bytes makes text that is not UTF-8; the reply's JSON holds only UTF-8.
        for (auto& value : row)
            if (value.is_string() && !platform::UnicodeText::isValidUtf8(value.get_ref<const std::string&>()))
                value = platform::UnicodeText::replacingIllFormedSequences(value.get_ref<const std::string&>());
        rows.push_back(std::move(row));
    }
    v1::fs::SqlResponse reply;
    reply.set_query(request.query());
    reply.set_rows_json(rows.dump());
    reply.set_row_count(static_cast<std::int32_t>(
        std::min<std::size_t>(result.rows.size(), std::numeric_limits<std::int32_t>::max())));
    for (const auto& column : result.columns) reply.add_columns(column);
    reply.set_duration_ms(result.elapsedMs);
    return reply;
}

}  // namespace tamzil::files
