// A parse cache entry as loaded from disk, kept packed until a scan asks for it.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptHugePageBlock.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamzil::transcripts {

struct TranscriptCachedFile;

// The bounds of the cache file's table texts, the same for writing and reading: a text outside
// them never reaches a table, and one found in a table spoils only the entries that use it.
struct TranscriptCacheTextBounds {
    std::size_t minBytes;
    std::size_t maxBytes;
    bool fits(std::string_view text) const { return text.size() >= minBytes && text.size() <= maxBytes; }
};
inline constexpr TranscriptCacheTextBounds transcriptModelBounds{1, 512}, transcriptSessionBounds{0, 1024}, transcriptToolBounds{1, 512};

// What the entries of one cache file share: the model, session and tool tables, which they refer
// to by position, and the memory of their packed rows.
class TranscriptPackedFile {
public:
    std::vector<TranscriptPrehashedText> models;
    std::vector<std::optional<TranscriptPrehashedText>> sessions;  // none for ""
    std::vector<TranscriptPrehashedText> tools;

    // Copies the pieces in one after the other; the copy stays in place while the file lives.
    const char* keep(std::initializer_list<std::string_view> pieces);
    // Takes over the other's copies, which stay where they are.
    void adopt(TranscriptPackedFile&& other);
    // Hands back the unused end of the block being filled.
    void trim();

private:
    std::vector<TranscriptHugePageBlock> blocks_;
    std::size_t used_ = 0;  // of the last block
};

// The values of one entry, its rows as variable-length integers: tens of bytes a row where the
// unpacked records take a few hundred. Only whole, checked entries are packed.
class TranscriptPackedEntry {
public:
    struct UsageRow {
        std::int64_t timestampMs = 0;
        std::int64_t model = 0;
        std::int64_t session = 0;
        TranscriptTokenTotals totals;
        std::optional<std::string_view> dedupeIdentity;
        std::optional<double> reportedCostUSD;
    };
    struct ToolRow {
        std::int64_t timestampMs = 0;
        std::int64_t model = 0;
        std::int64_t tool = 0;
        TranscriptToolOutcome outcome = TranscriptToolOutcome::resolved;
    };
    struct ChangeRow {
        std::int64_t timestampMs = 0;
        std::int64_t model = 0;
        std::int64_t linesAdded = 0;
        std::int64_t linesDeleted = 0;
        bool measured = false;
    };
    // Rows of one kind, appended one at a time.
    class Rows {
    public:
        void add(const UsageRow& row);
        void add(const ToolRow& row);
        void add(const ChangeRow& row);
        std::size_t count() const { return count_; }
        const std::string& bytes() const { return bytes_; }

    private:
        std::string bytes_;
        std::size_t count_ = 0;
        std::int64_t lastTimestampMs_ = 0;
    };

    std::int64_t size = 0;
    std::int64_t modificationTimeMs = 0;
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::int64_t malformedRecords = 0;
    std::int64_t activityIssues = 0;
    bool activityParsed = false;
    std::int64_t lastAccessMs = 0;

    // The rows are kept in the memory of the file, whose tables are read later (they come after the
    // entries); the entry shares the file once they are.
    void setRows(const Rows& usage, const Rows& tools, const Rows& changes, TranscriptPackedFile& file);
    void setFile(std::shared_ptr<const TranscriptPackedFile> file) { file_ = std::move(file); }
    // Whether every table position the rows use is in its table and usable there (a flag per position).
    bool fits(const std::vector<bool>& usableModels, const std::vector<bool>& usableSessions, const std::vector<bool>& usableTools) const;
    // The entry as the scanner keeps it, its texts shared with the tables.
    TranscriptCachedFile unpack() const;

private:
    template <typename Visit>
    void visitRows(Visit&& visit) const;

    std::shared_ptr<const TranscriptPackedFile> file_;
    const char* rows_ = nullptr;
    std::uint32_t usageCount_ = 0, toolCount_ = 0, changeCount_ = 0;
};

using TranscriptPackedEntries = std::unordered_map<std::string, TranscriptPackedEntry>;

}  // namespace tamzil::transcripts
