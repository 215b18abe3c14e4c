// The parallel parse phase of a scan: stable parses of the files the cache could not answer for.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tamzil::transcripts {

// The platform's file-read errors that a snapshot or an unstable file ends in.
class TranscriptFileReadError : public std::runtime_error {
public:
    enum Code { fileReadUnknown = 256, fileReadNoSuchFile = 260 };
    explicit TranscriptFileReadError(Code code)
        : std::runtime_error(code == fileReadNoSuchFile ? "not a regular transcript file" : "the file kept changing while it was read"),
          code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

struct TranscriptFileFold;

struct TranscriptStableParse {
    TranscriptUsageFile file;  // size and time as seen right after the parse
    TranscriptParseResult result;
    std::shared_ptr<const TranscriptFileFold> fold;  // made by the phase's finishing step, if any
};

using TranscriptParseOutcome = std::variant<TranscriptStableParse, std::exception_ptr>;
using TranscriptParseOutcomes = std::map<std::string, TranscriptParseOutcome>;

// Half the active processors, at most 5; one parse at a time below 4 processors.
unsigned transcriptParserWidth(unsigned activeProcessors);

// Blocks until every file's operation has finished; a file without an entry stored nothing.
// finish, when given, runs on the pool's thread after each stable parse.
TranscriptParseOutcomes runTranscriptParsePhase(const std::vector<TranscriptUsageFile>& files, bool includeActivity,
                                                std::uint64_t deadlineNs, unsigned width,
                                                const std::function<void(TranscriptStableParse&)>& finish = {});

// The file's current size and time; throws std::system_error or TranscriptFileReadError.
TranscriptUsageFile snapshotTranscriptFile(const TranscriptUsageFile& file);
TranscriptStableParse parseStable(const TranscriptUsageFile& file, bool includeActivity, std::uint64_t deadlineNs);

}  // namespace tamzil::transcripts
