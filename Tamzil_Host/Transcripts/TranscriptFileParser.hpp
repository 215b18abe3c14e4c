// One transcript file (JSON Lines) to its usage, tool-call and code-change records.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tamzil::transcripts {

inline constexpr std::size_t transcriptReadChunkBytes = 1 << 20;
// A line longer than this (a file of one endless line, say) is passed over whole, never held.
inline constexpr std::size_t transcriptLineLimitBytes = 32u << 20;

// Nanoseconds of the monotonic clock (it stands still while the machine sleeps).
std::uint64_t monotonicNowNs();

// Calls handler with every non-empty line of the file, in order, without its line
// feed; the bytes after each line stay readable for the JSON parser's padding. Lines
// longer than transcriptLineLimitBytes are left out; the file is read as far as the size it
// had when opened. Throws platform::WorkspaceFileReader::NotRegularFile for a FIFO, device
// or folder, std::system_error when the file cannot be opened or read, and
// TranscriptParseDeadlineExceeded (without a partial result) once the deadline has passed
// before the first chunk or after any chunk; bytesRead tells how far it got.
void readTranscriptLines(const std::string& path, std::uint64_t deadlineNs,
                         const std::function<void(std::string_view)>& handler, std::int64_t* bytesRead = nullptr);

// Throws as readTranscriptLines does; a deadline met after the first read carries
// the records of the lines read so far.
TranscriptParseResult parseTranscriptFile(const TranscriptUsageFile& file, bool includeActivity, std::uint64_t deadlineNs);

}  // namespace tamzil::transcripts
