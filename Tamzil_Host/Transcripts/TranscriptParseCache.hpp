// The persisted parse results of transcript files: transcripts.json and its delta file.
#pragma once

#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Transcripts/TranscriptPackedEntry.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tamzil::transcripts {

struct TranscriptFileFold;

struct TranscriptCachedFile {
    std::int64_t size = 0;
    std::int64_t modificationTimeMs = 0;
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::vector<TranscriptUsageRecord> records;
    std::vector<TranscriptToolRecord> toolRecords;
    std::vector<TranscriptCodeChangeRecord> codeChangeRecords;
    std::int64_t malformedRecords = 0;
    std::int64_t activityIssues = 0;
    bool activityParsed = false;
    std::int64_t lastAccessMs = 0;
    // The records folded for the scanner's last window, pointing into this entry's records;
    // never written. Whoever changes the records in place resets it, and a copy of the
    // entry is never merged with it (only the scanner's own entries are).
    std::shared_ptr<const TranscriptFileFold> fold;
};

using TranscriptCachedFiles = std::unordered_map<std::string, TranscriptCachedFile>;

class TranscriptParseCache {
public:
    static constexpr std::int64_t maxFileBytes = 134'217'728;  // 128 MiB: the cap unless one is given
    static constexpr std::size_t maxDeltaPaths = 64;
    static constexpr int formatVersion = 2;

    // "app.tamzil/transcript-usage" in the caches folder; the price table lives there too.
    static std::filesystem::path defaultFolder();

    // Reads nothing yet; the folder is not created until the first write. The cap bounds the
    // files read and written and what eviction keeps.
    TranscriptParseCache(std::filesystem::path folder, host::RemoteLogger& logger, std::int64_t capBytes = maxFileBytes);

    // Reads both files, once, into packed entries. Every member below begins with it, so a caller
    // that comes while another thread loads waits for that load to end.
    void load();

    // All entries, unpacked.
    TranscriptCachedFiles& files();
    // One entry, unpacked on first use; none if the cache has no entry for the path.
    TranscriptCachedFile* find(const std::string& path);
    TranscriptCachedFile& store(const std::string& path, TranscriptCachedFile entry);
    std::size_t entryCount();
    const std::unordered_set<std::string>& deltaPaths();
    const std::filesystem::path& baseFile() const { return baseFile_; }
    const std::filesystem::path& deltaFile() const { return deltaFile_; }

    // A delta write while the base file exists and at most 64 paths are pending, else eviction and a full write.
    void persist(const std::unordered_set<std::string>& changedPaths);
    void evictLeastRecentlyUsed() { evictLeastRecentlyUsed(capBytes_); }
    void evictLeastRecentlyUsed(std::int64_t capBytes);

    // An entry with a model, session or tool text outside the tables' bounds is left out.
    static std::optional<std::string> encode(const TranscriptCachedFiles& files);
    // Never fails: an unusable file gives an empty map; an entry with a bad value, or one that
    // uses a table text outside its bounds, is left out by itself.
    static TranscriptCachedFiles readFile(const std::filesystem::path& file, std::int64_t capBytes = maxFileBytes);
    bool writeFile(const TranscriptCachedFiles& files, const std::filesystem::path& file);

private:
    bool writeBytes(const std::optional<std::string>& bytes, const std::filesystem::path& file);

    std::filesystem::path baseFile_;
    std::filesystem::path deltaFile_;
    host::RemoteLogger& logger_;
    std::int64_t capBytes_;
    std::once_flag loaded_;
    // An entry is in one of the two maps: packed as loaded, or unpacked once a scan used it.
    TranscriptPackedEntries packed_;
    TranscriptCachedFiles files_;
    std::unordered_set<std::string> deltaPaths_;
};

}  // namespace tamzil::transcripts
