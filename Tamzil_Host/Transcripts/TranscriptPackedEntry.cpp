// Packing and unpacking of the rows of a parse cache entry.
#include "Tamzil_Host/Transcripts/TranscriptPackedEntry.hpp"

#include "Tamzil_Host/Transcripts/TranscriptParseCache.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace tamzil::transcripts {
namespace {

void putUnsigned(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Times are stored as the step from the row before: most steps are seconds, not decades.
void putTimeStep(std::string& out, std::int64_t& last, std::int64_t timestampMs) {
    const auto step = static_cast<std::int64_t>(static_cast<std::uint64_t>(timestampMs) - static_cast<std::uint64_t>(last));
    last = timestampMs;
    putUnsigned(out, (static_cast<std::uint64_t>(step) << 1) ^ static_cast<std::uint64_t>(step >> 63));
}

void putCount(std::string& out, std::int64_t count) { putUnsigned(out, static_cast<std::uint64_t>(count)); }

class RowReader {
public:
    explicit RowReader(const char* bytes) : at_(bytes) {}

    std::uint64_t unsignedValue() {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*at_++);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (byte < 0x80) return value;
        }
    }
    std::int64_t count() { return static_cast<std::int64_t>(unsignedValue()); }
    std::int64_t timeStep() {
        const std::uint64_t coded = unsignedValue();
        const auto step = static_cast<std::int64_t>((coded >> 1) ^ (~(coded & 1) + 1));
        last_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_) + static_cast<std::uint64_t>(step));
        return last_;
    }
    void restartTimes() { last_ = 0; }
    unsigned char byte() { return static_cast<unsigned char>(*at_++); }
    std::string_view text(std::size_t bytes) {
        std::string_view text(at_, bytes);
        at_ += bytes;
        return text;
    }
    double number() {
        double value = 0;
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }

private:
    const char* at_;
    std::int64_t last_ = 0;
};

}  // namespace

void TranscriptPackedEntry::Rows::add(const UsageRow& row) {
    putTimeStep(bytes_, lastTimestampMs_, row.timestampMs);
    putCount(bytes_, row.model);
    putCount(bytes_, row.session);
    for (std::int64_t count : {row.totals.uncachedInputTokens, row.totals.cachedInputTokens, row.totals.cacheCreationTokens,
                               row.totals.outputTokens, row.totals.reasoningTokens})
        putCount(bytes_, count);
    putUnsigned(bytes_, row.dedupeIdentity ? row.dedupeIdentity->size() + 1 : 0);
    if (row.dedupeIdentity) bytes_ += *row.dedupeIdentity;
    bytes_.push_back(row.reportedCostUSD ? 1 : 0);
    if (row.reportedCostUSD) bytes_.append(reinterpret_cast<const char*>(&*row.reportedCostUSD), sizeof(double));
    ++count_;
}

void TranscriptPackedEntry::Rows::add(const ToolRow& row) {
    putTimeStep(bytes_, lastTimestampMs_, row.timestampMs);
    putCount(bytes_, row.model);
    putCount(bytes_, row.tool);
    bytes_.push_back(static_cast<char>(row.outcome));
    ++count_;
}

void TranscriptPackedEntry::Rows::add(const ChangeRow& row) {
    putTimeStep(bytes_, lastTimestampMs_, row.timestampMs);
    putCount(bytes_, row.model);
    putCount(bytes_, row.linesAdded);
    putCount(bytes_, row.linesDeleted);
    bytes_.push_back(row.measured ? 1 : 0);
    ++count_;
}

void TranscriptPackedFile::adopt(TranscriptPackedFile&& other) {
    // In front, so that the last block, the one being filled, stays last.
    blocks_.insert(blocks_.begin(), std::make_move_iterator(other.blocks_.begin()), std::make_move_iterator(other.blocks_.end()));
    other.blocks_.clear();
    other.used_ = 0;
}

void TranscriptPackedFile::trim() {
    if (!blocks_.empty()) blocks_.back().shrink(used_);
}

const char* TranscriptPackedFile::keep(std::initializer_list<std::string_view> pieces) {
    constexpr std::size_t blockBytes = std::size_t{16} << 20;
    std::size_t bytes = 0;
    for (std::string_view piece : pieces) bytes += piece.size();
    if (blocks_.empty() || blocks_.back().capacity() - used_ < bytes) {
        TranscriptHugePageBlock block;
        if (!block.reserve(std::max(bytes, blockBytes))) throw std::bad_alloc();
        blocks_.push_back(std::move(block));
        used_ = 0;
    }
    char* const start = blocks_.back().data() + used_;
    for (std::string_view piece : pieces) {
        if (!piece.empty()) std::memcpy(blocks_.back().data() + used_, piece.data(), piece.size());
        used_ += piece.size();
    }
    return start;
}

void TranscriptPackedEntry::setRows(const Rows& usage, const Rows& tools, const Rows& changes, TranscriptPackedFile& file) {
    rows_ = file.keep({usage.bytes(), tools.bytes(), changes.bytes()});
    usageCount_ = static_cast<std::uint32_t>(usage.count());
    toolCount_ = static_cast<std::uint32_t>(tools.count());
    changeCount_ = static_cast<std::uint32_t>(changes.count());
}

template <typename Visit>
void TranscriptPackedEntry::visitRows(Visit&& visit) const {
    RowReader in(rows_);
    for (std::uint32_t i = 0; i < usageCount_; ++i) {
        UsageRow row;
        row.timestampMs = in.timeStep();
        row.model = in.count();
        row.session = in.count();
        row.totals = {in.count(), in.count(), in.count(), in.count(), in.count()};
        if (const std::uint64_t coded = in.unsignedValue()) row.dedupeIdentity = in.text(coded - 1);
        if (in.byte()) row.reportedCostUSD = in.number();
        visit(row);
    }
    in.restartTimes();
    for (std::uint32_t i = 0; i < toolCount_; ++i) {
        ToolRow row;
        row.timestampMs = in.timeStep();
        row.model = in.count();
        row.tool = in.count();
        row.outcome = static_cast<TranscriptToolOutcome>(in.byte());
        visit(row);
    }
    in.restartTimes();
    for (std::uint32_t i = 0; i < changeCount_; ++i) {
        ChangeRow row;
        row.timestampMs = in.timeStep();
        row.model = in.count();
        row.linesAdded = in.count();
        row.linesDeleted = in.count();
        row.measured = in.byte() != 0;
        visit(row);
    }
}

bool TranscriptPackedEntry::fits(const std::vector<bool>& usableModels, const std::vector<bool>& usableSessions,
                                 const std::vector<bool>& usableTools) const {
    auto usable = [](const std::vector<bool>& table, std::int64_t index) {
        return static_cast<std::uint64_t>(index) < table.size() && table[static_cast<std::size_t>(index)];
    };
    bool all = true;
    visitRows([&](const auto& row) {
        using Row = std::decay_t<decltype(row)>;
        all = all && usable(usableModels, row.model);
        if constexpr (std::is_same_v<Row, UsageRow>) all = all && usable(usableSessions, row.session);
        if constexpr (std::is_same_v<Row, ToolRow>) all = all && usable(usableTools, row.tool);
    });
    return all;
}

TranscriptCachedFile TranscriptPackedEntry::unpack() const {
    const TranscriptPackedFile& texts = *file_;
    TranscriptCachedFile file;
    file.size = size;
    file.modificationTimeMs = modificationTimeMs;
    file.provider = provider;
    file.malformedRecords = malformedRecords;
    file.activityIssues = activityIssues;
    file.activityParsed = activityParsed;
    file.lastAccessMs = lastAccessMs;
    file.records.reserve(usageCount_);
    file.toolRecords.reserve(toolCount_);
    file.codeChangeRecords.reserve(changeCount_);
    auto at = [](const auto& table, std::int64_t index) -> const auto& { return table[static_cast<std::size_t>(index)]; };
    visitRows([&](const auto& row) {
        using Row = std::decay_t<decltype(row)>;
        if constexpr (std::is_same_v<Row, UsageRow>) {
            TranscriptUsageRecord record;
            record.provider = provider;
            record.timestampMs = row.timestampMs;
            record.modelKey = at(texts.models, row.model);
            record.sessionKey = at(texts.sessions, row.session);
            record.totals = row.totals;
            if (row.dedupeIdentity) record.dedupeIdentity = TranscriptPrehashedText(std::string(*row.dedupeIdentity));
            record.reportedCostUSD = row.reportedCostUSD;
            file.records.push_back(std::move(record));
        } else if constexpr (std::is_same_v<Row, ToolRow>) {
            file.toolRecords.push_back({provider, row.timestampMs, at(texts.models, row.model), at(texts.tools, row.tool), row.outcome});
        } else {
            file.codeChangeRecords.push_back(
                {provider, row.timestampMs, at(texts.models, row.model), row.linesAdded, row.linesDeleted, row.measured});
        }
    });
    return file;
}

}  // namespace tamzil::transcripts
