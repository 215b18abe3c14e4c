// The Codex record rebuilt from the newest rate-limit snapshot in the Codex agent's own session logs.
#pragma once

#include "tamzil/v1/agent/agent.pb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tamzil::agents {

class CodexSessionLogs {
public:
    struct SessionFile {
        std::filesystem::path path;
        std::chrono::system_clock::time_point modified;
    };

    struct Snapshot {
        std::int64_t timestampMs;  // the line's timestamp, else its file's modification time (read with the file, always known)
        nlohmann::json rateLimits;  // the line's payload.rate_limits object, whole
    };

    explicit CodexSessionLogs(std::filesystem::path home);

    // Blocking: reads files. The reconstructed record, or the unavailable one.
    v1::agent::AgentUsage usageFromSessionLogs() const;

    std::optional<Snapshot> latestSnapshot() const;
    // The ".jsonl" files under ~/.codex/sessions and ~/.codex/archived_sessions, newest first.
    std::vector<SessionFile> sessionFiles() const;
    // The file's last qualifying line, read from the end of the file.
    static std::optional<Snapshot> readSnapshot(const SessionFile& file);
    static v1::agent::AgentUsage reconstructedRecord(const Snapshot& snapshot);

private:
    std::filesystem::path home_;
};

}  // namespace tamzil::agents
