// Encoding, reading, delta and full writes, and eviction of the transcript parse cache.
#include "Tamzil_Host/Transcripts/TranscriptParseCache.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/StandardFolders.hpp"
#include "Tamzil_Host/Transcripts/TranscriptCacheFileReader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <malloc.h>

namespace tamzil::transcripts {
namespace {

using nlohmann::json;

constexpr const char* logCategory = "agent-transcript-usage";

// Texts stored once per file and referred to by position, in order of first use. The texts
// are the records' own, looked up by the hash each already carries.
class InternTable {
public:
    std::int64_t index(const TranscriptPrehashedText& text) {
        auto [it, added] = positions_.try_emplace(&text, static_cast<std::int64_t>(texts_.size()));
        if (added) texts_.push_back(&text);
        return it->second;
    }
    std::int64_t known(const TranscriptPrehashedText& text) const { return positions_.find(&text)->second; }
    const std::vector<const TranscriptPrehashedText*>& texts() const { return texts_; }

private:
    struct Hash {
        std::size_t operator()(const TranscriptPrehashedText* text) const { return text->cachedHash(); }
    };
    struct Same {
        bool operator()(const TranscriptPrehashedText* a, const TranscriptPrehashedText* b) const { return *a == *b; }
    };
    std::unordered_map<const TranscriptPrehashedText*, std::int64_t, Hash, Same> positions_;
    std::vector<const TranscriptPrehashedText*> texts_;
};

// Compact JSON written straight into a string, byte for byte as nlohmann's dump(-1) with
// invalid UTF-8 replaced would write it, without building a document of small values first.
// Small pieces are gathered in a buffer of its own and appended to the string in blocks;
// flush() hands over the rest.
class CompactJsonWriter {
public:
    explicit CompactJsonWriter(std::string& out) : out_(out) {}

    void integer(std::int64_t value) {
        room(24);
        used_ = static_cast<std::size_t>(std::to_chars(staged_ + used_, staged_ + sizeof staged_, value).ptr - staged_);
    }
    void flag(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
    // Plain printable ASCII goes as it is; anything to escape or check is left to nlohmann.
    void text(std::string_view value) {
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
        });
        if (plain) {
            raw('"');
            raw(value);
            raw('"');
        } else {
            raw(json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
    void number(double value) { raw(json(value).dump()); }
    void raw(std::string_view bytes) {
        if (bytes.size() > sizeof staged_ / 2) {
            flush();
            out_ += bytes;
            return;
        }
        room(bytes.size());
        std::memcpy(staged_ + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
    void raw(char byte) {
        room(1);
        staged_[used_++] = byte;
    }
    void key(const char* name) {
        raw('"');
        raw(std::string_view(name));
        raw("\":");
    }
    void flush() {
        out_.append(staged_, used_);
        used_ = 0;
    }

private:
    void room(std::size_t bytes) {
        if (used_ + bytes > sizeof staged_) flush();
    }

    std::string& out_;
    char staged_[4096];
    std::size_t used_ = 0;
};

void writeTextArray(CompactJsonWriter& writer, const InternTable& table) {
    writer.raw("[");
    bool first = true;
    for (const TranscriptPrehashedText* text : table.texts()) {
        if (!first) writer.raw(",");
        first = false;
        writer.text(text->value());
    }
    writer.raw("]");
}

}  // namespace

std::filesystem::path TranscriptParseCache::defaultFolder() {
    return platform::StandardFolders::caches() / "app.tamzil" / "transcript-usage";
}

TranscriptParseCache::TranscriptParseCache(std::filesystem::path folder, host::RemoteLogger& logger, std::int64_t capBytes)
    : baseFile_(folder / "transcripts.json"), deltaFile_(folder / "transcripts-delta.json"), logger_(logger), capBytes_(capBytes) {}

void TranscriptParseCache::load() {
    std::call_once(loaded_, [this] {
        packed_ = TranscriptCacheFileReader::read(baseFile_, capBytes_);
        for (auto& [path, entry] : TranscriptCacheFileReader::read(deltaFile_, capBytes_)) {
            deltaPaths_.insert(path);
            packed_.insert_or_assign(path, std::move(entry));
        }
        // The parse's buffers were large and short-lived: hand their pages back at once.
        ::malloc_trim(0);
    });
}

TranscriptCachedFiles& TranscriptParseCache::files() {
    load();
    for (auto& [path, entry] : packed_) files_.try_emplace(path, entry.unpack());
    packed_.clear();
    return files_;
}

TranscriptCachedFile* TranscriptParseCache::find(const std::string& path) {
    load();
    if (auto found = files_.find(path); found != files_.end()) return &found->second;
    auto packed = packed_.find(path);
    if (packed == packed_.end()) return nullptr;
    auto& entry = files_.insert_or_assign(path, packed->second.unpack()).first->second;
    packed_.erase(packed);
    return &entry;
}

TranscriptCachedFile& TranscriptParseCache::store(const std::string& path, TranscriptCachedFile entry) {
    load();
    packed_.erase(path);
    return files_.insert_or_assign(path, std::move(entry)).first->second;
}

std::size_t TranscriptParseCache::entryCount() {
    load();
    return files_.size() + packed_.size();
}

const std::unordered_set<std::string>& TranscriptParseCache::deltaPaths() {
    load();
    return deltaPaths_;
}

namespace {

struct Interned {
    InternTable models, sessions, tools;
    const TranscriptPrehashedText noSession{std::string()};
};

// An array of arrays, one per item, with write giving an item's values.
template <typename Item, typename Write>
void writeRows(CompactJsonWriter& w, const std::vector<Item>& items, Write write) {
    w.raw('[');
    for (const auto& item : items) {
        if (&item != items.data()) w.raw(',');
        w.raw('[');
        write(item);
        w.raw(']');
    }
    w.raw(']');
}

// An entry with a text that the tables cannot hold (a tool call made before any model was
// named, a name past the bounds) is not written: its transcript is parsed again after a
// restart, and the file stays loadable.
bool fitsTheTables(const TranscriptCachedFile& file) {
    for (const auto& record : file.records)
        if (!transcriptModelBounds.fits(record.modelKey.value()) || (record.sessionKey && !transcriptSessionBounds.fits(record.sessionKey->value())))
            return false;
    for (const auto& tool : file.toolRecords)
        if (!transcriptModelBounds.fits(tool.modelKey.value()) || !transcriptToolBounds.fits(tool.toolKey.value())) return false;
    for (const auto& change : file.codeChangeRecords)
        if (!transcriptModelBounds.fits(change.modelKey.value())) return false;
    return true;
}

// JSON has no number for a cost that is not finite: the encoding fails.
bool hasUnwritableCost(const TranscriptCachedFile& file) {
    return std::any_of(file.records.begin(), file.records.end(),
                       [](const TranscriptUsageRecord& record) { return record.reportedCostUSD && !std::isfinite(*record.reportedCostUSD); });
}

void writeEntry(CompactJsonWriter& w, const TranscriptCachedFile& file, const Interned& texts) {
    w.raw('{'), w.key("a"), w.integer(file.lastAccessMs);
    w.raw(','), w.key("c");
    writeRows(w, file.codeChangeRecords, [&](const TranscriptCodeChangeRecord& change) {
        w.integer(change.timestampMs);
        w.raw(','), w.integer(texts.models.known(change.modelKey));
        w.raw(','), w.integer(change.linesAdded);
        w.raw(','), w.integer(change.linesDeleted);
        w.raw(','), w.flag(change.measured);
    });
    w.raw(','), w.key("i"), w.integer(file.activityIssues);
    w.raw(','), w.key("m"), w.integer(file.modificationTimeMs);
    w.raw(','), w.key("p"), w.text(providerName(file.provider));
    w.raw(','), w.key("r");
    writeRows(w, file.records, [&](const TranscriptUsageRecord& record) {
        w.integer(record.timestampMs);
        w.raw(','), w.integer(texts.models.known(record.modelKey));
        w.raw(','), w.integer(texts.sessions.known(record.sessionKey ? *record.sessionKey : texts.noSession));
        for (std::int64_t count : {record.totals.uncachedInputTokens, record.totals.cachedInputTokens, record.totals.cacheCreationTokens,
                                   record.totals.outputTokens, record.totals.reasoningTokens})
            w.raw(','), w.integer(count);
        w.raw(',');
        if (record.dedupeIdentity) w.text(record.dedupeIdentity->value());
        else w.raw("null");
        w.raw(',');
        if (record.reportedCostUSD) w.number(*record.reportedCostUSD);
        else w.raw("null");
    });
    w.raw(','), w.key("s"), w.integer(file.size);
    w.raw(','), w.key("t");
    writeRows(w, file.toolRecords, [&](const TranscriptToolRecord& tool) {
        w.integer(tool.timestampMs);
        w.raw(','), w.integer(texts.models.known(tool.modelKey));
        w.raw(','), w.integer(texts.tools.known(tool.toolKey));
        w.raw(','), w.integer(static_cast<int>(tool.outcome));
    });
    w.raw(','), w.key("x"), w.integer(file.malformedRecords);
    w.raw(','), w.key("y"), w.flag(file.activityParsed);
    w.raw('}');
}

}  // namespace

std::optional<std::string> TranscriptParseCache::encode(const TranscriptCachedFiles& files) {
    // Texts are numbered in the map's order of iteration; entries are written in the order of their paths.
    try {
        Interned texts;
        std::vector<const TranscriptCachedFiles::value_type*> entries;
        entries.reserve(files.size());
        std::size_t estimate = 64;
        for (const auto& entry : files) {
            const TranscriptCachedFile& file = entry.second;
            if (hasUnwritableCost(file)) return std::nullopt;
            if (!fitsTheTables(file)) continue;
            for (const auto& record : file.records) {
                texts.models.index(record.modelKey);
                texts.sessions.index(record.sessionKey ? *record.sessionKey : texts.noSession);
            }
            for (const auto& tool : file.toolRecords) {
                texts.models.index(tool.modelKey);
                texts.tools.index(tool.toolKey);
            }
            for (const auto& change : file.codeChangeRecords) texts.models.index(change.modelKey);
            entries.push_back(&entry);
            estimate += entry.first.size() + 160 + 100 * file.records.size() + 30 * (file.toolRecords.size() + file.codeChangeRecords.size());
        }
        std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        std::string out;
        out.reserve(estimate);
        CompactJsonWriter w(out);
        w.raw('{'), w.key("f"), w.raw('{');
        for (const auto* entry : entries) {
            if (entry != entries.front()) w.raw(',');
            // A path that is not UTF-8 is written with replacement characters: it will not match
            // again and is parsed anew, instead of keeping the whole cache from being written.
            w.text(entry->first), w.raw(':');
            writeEntry(w, entry->second, texts);
        }
        w.raw("},"), w.key("m"), writeTextArray(w, texts.models);
        w.raw(','), w.key("s"), writeTextArray(w, texts.sessions);
        w.raw(','), w.key("t"), writeTextArray(w, texts.tools);
        w.raw(','), w.key("v"), w.integer(formatVersion), w.raw('}');
        w.flush();
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TranscriptCachedFiles TranscriptParseCache::readFile(const std::filesystem::path& file, std::int64_t capBytes) {
    TranscriptCachedFiles files;
    for (const auto& [path, entry] : TranscriptCacheFileReader::read(file, capBytes)) files.emplace(path, entry.unpack());
    return files;
}

bool TranscriptParseCache::writeFile(const TranscriptCachedFiles& files, const std::filesystem::path& file) {
    return writeBytes(encode(files), file);
}

bool TranscriptParseCache::writeBytes(const std::optional<std::string>& bytes, const std::filesystem::path& file) {
    if (!bytes || static_cast<std::int64_t>(bytes->size()) > capBytes_) return false;
    try {
        platform::AtomicFile::write(file, *bytes, 0600);
    } catch (const std::exception&) {
        logger_.log("warning", logCategory, "transcript cache write failed");
        return false;
    }
    return true;
}

void TranscriptParseCache::evictLeastRecentlyUsed(std::int64_t capBytes) {
    files();
    auto encoded = encode(files_);
    if (!encoded || static_cast<std::int64_t>(encoded->size()) <= capBytes) return;
    std::vector<std::pair<std::string, std::int64_t>> order;
    order.reserve(files_.size());
    for (const auto& [path, file] : files_) order.emplace_back(path, file.lastAccessMs);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::size_t n = order.size();
    std::size_t removed = 0;
    std::size_t size = encoded->size();
    while (static_cast<std::int64_t>(size) > capBytes) {
        const double share = 1.0 - std::min(1.0, 0.9 * static_cast<double>(capBytes) / static_cast<double>(size));
        const auto batch = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(share * static_cast<double>(n - removed))));
        const std::size_t end = std::min(removed + batch, n);
        for (std::size_t i = removed; i < end; ++i) files_.erase(order[i].first);
        encoded = encode(files_);
        size = encoded ? encoded->size() : 0;
        if (removed + batch >= n) break;
        removed += batch;
    }
}

void TranscriptParseCache::persist(const std::unordered_set<std::string>& changedPaths) {
    load();
    std::error_code ignored;
    std::filesystem::create_directories(baseFile_.parent_path(), ignored);
    const bool baseExists = std::filesystem::exists(baseFile_, ignored);
    std::unordered_set<std::string> pending = deltaPaths_;
    pending.insert(changedPaths.begin(), changedPaths.end());

    if (baseExists && pending.size() <= maxDeltaPaths) {
        TranscriptCachedFiles delta;
        for (const auto& path : pending)
            if (const auto* found = find(path)) delta.emplace(path, *found);
        if (writeFile(delta, deltaFile_)) deltaPaths_ = std::move(pending);
        return;
    }
    // One encoding serves both the size check and the write unless eviction is needed.
    auto encoded = encode(files());
    if (!encoded) return;
    if (static_cast<std::int64_t>(encoded->size()) > capBytes_) {
        evictLeastRecentlyUsed();
        encoded = encode(files_);
    }
    if (!writeBytes(encoded, baseFile_)) return;
    writeFile({}, deltaFile_);
    deltaPaths_.clear();
}

}  // namespace tamzil::transcripts
