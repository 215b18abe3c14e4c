// Finds each provider's transcript files below its root with their sizes and modification times.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include <filesystem>
#include <map>
#include <vector>

namespace tamzil::transcripts {

inline constexpr std::size_t maxDiscoveredFiles = 20'000;

struct TranscriptDiscoveryResult {
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    TranscriptSourceStatus status = TranscriptSourceStatus::unreadable;
    std::vector<TranscriptUsageFile> files;  // sorted by path
    std::int64_t discovered = 0;             // 20,001 when the root held more than 20,000
    bool truncated = false;
};

struct TranscriptRoot {
    TranscriptUsageProvider provider;
    std::filesystem::path folder;
};

// Lists the roots in parallel; the map always holds both providers.
std::map<TranscriptUsageProvider, TranscriptDiscoveryResult> discoverTranscripts(const std::vector<TranscriptRoot>& roots,
                                                                               std::int64_t cutoffMs);
// Never fails: every problem becomes the result's status.
TranscriptDiscoveryResult enumerateTranscriptFiles(const std::filesystem::path& root, TranscriptUsageProvider provider,
                                                   std::int64_t cutoffMs);

// Milliseconds since the epoch of a file's content modification, truncated toward zero.
std::int64_t modificationTimeMs(const struct timespec& time);

}  // namespace tamzil::transcripts
