// Reads a parse cache file with a streaming parser into packed entries.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptPackedEntry.hpp"

#include <filesystem>

namespace tamzil::transcripts {

class TranscriptCacheFileReader {
public:
    // Never fails: a file that is missing, past the cap or not the cache's JSON gives no entries;
    // an entry with a bad value, or one that uses a table text outside its bounds, is left out by
    // itself. Nothing of the parse is kept but the packed entries.
    static TranscriptPackedEntries read(const std::filesystem::path& file, std::int64_t capBytes);
};

}  // namespace tamzil::transcripts
