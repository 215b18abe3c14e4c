// Writes a realistic corpus of Claude Code and Codex transcripts for the scan benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tamzil::bench {

struct CorpusSummary {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// Session files of 20 KiB to 1 MiB under home/.claude/projects and home/.codex/sessions,
// about two in three Claude Code, until totalBytes are written. Timestamps fall in the
// days from firstDay on ("YYYY-MM-DD", UTC).
CorpusSummary writeTranscriptCorpus(const std::filesystem::path& home, std::int64_t totalBytes, const std::string& firstDay,
                                    int days, std::uint32_t seed = 20);

}  // namespace tamzil::bench
