// Encoding, reading, delta and full writes, and eviction of the transcript parse cache.
#include "Tamzil_Host/Transcripts/TranscriptParseCache.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/StandardFolders.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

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

// A value of the wrong JSON type outside the entries makes the whole file unusable.
struct UnusableFile {};
// A bad value inside an entry, or a reference to a table text out of its bounds, drops only that entry.
struct BadEntry {};

// The bounds of the table texts, the same for writing and reading: a text outside them
// never reaches a table, and one found in a table spoils only the entries that use it.
struct TextBounds {
    std::size_t minBytes;
    std::size_t maxBytes;
    bool fits(const std::string& text) const { return text.size() >= minBytes && text.size() <= maxBytes; }
};
constexpr TextBounds modelBounds{1, 512}, sessionBounds{0, 1024}, toolBounds{1, 512};

const json& member(const json& object, const char* key) {
    if (!object.is_object()) throw UnusableFile{};
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) throw UnusableFile{};
    return *found;
}

const json& element(const json& array, std::size_t index) {
    if (!array.is_array() || index >= array.size() || array[index].is_null()) throw UnusableFile{};
    return array[index];
}

std::int64_t integer(const json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw UnusableFile{};
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (!value.is_number_integer()) throw UnusableFile{};
    return value.get<std::int64_t>();
}

const json& array(const json& value) {
    if (!value.is_array()) throw UnusableFile{};
    return value;
}

void check(bool valid) {
    if (!valid) throw BadEntry{};
}

struct TableText {
    std::optional<TranscriptPrehashedText> text;  // none for "" in the session table
    bool usable = true;
};

std::vector<TableText> textTable(const json& table, TextBounds bounds, bool emptyMeansNone) {
    std::vector<TableText> texts;
    for (const auto& item : array(table)) {
        if (!item.is_string()) throw UnusableFile{};
        const auto& text = item.get_ref<const std::string&>();
        if (!bounds.fits(text)) texts.push_back({std::nullopt, false});
        else if (emptyMeansNone && text.empty()) texts.push_back({});
        else texts.push_back({TranscriptPrehashedText(text)});
    }
    return texts;
}

struct Tables {
    std::vector<TableText> models, sessions, tools;

    const TranscriptPrehashedText& model(std::int64_t index) const { return *at(models, index).text; }
    const std::optional<TranscriptPrehashedText>& session(std::int64_t index) const { return at(sessions, index).text; }
    const TranscriptPrehashedText& tool(std::int64_t index) const { return *at(tools, index).text; }

private:
    static const TableText& at(const std::vector<TableText>& table, std::int64_t index) {
        check(index >= 0 && static_cast<std::size_t>(index) < table.size() && table[static_cast<std::size_t>(index)].usable);
        return table[static_cast<std::size_t>(index)];
    }
};

// Throws UnusableFile or BadEntry at the first value that does not pass.
TranscriptCachedFile decodeEntry(const json& entry, const Tables& tables) {
    TranscriptCachedFile file;
    file.size = integer(member(entry, "s"));
    file.modificationTimeMs = integer(member(entry, "m"));
    const json& providerValue = member(entry, "p");
    if (!providerValue.is_string()) throw UnusableFile{};
    const auto provider = providerFromName(providerValue.get_ref<const std::string&>());
    if (!provider) throw UnusableFile{};
    file.provider = *provider;
    file.malformedRecords = integer(member(entry, "x"));
    file.activityIssues = integer(member(entry, "i"));
    const json& parsed = member(entry, "y");
    if (!parsed.is_boolean()) throw UnusableFile{};
    file.activityParsed = parsed.get<bool>();
    file.lastAccessMs = integer(member(entry, "a"));
    check(file.size >= 0 && file.modificationTimeMs >= 0 && file.malformedRecords >= 0 && file.lastAccessMs >= 0 &&
          file.activityIssues >= 0);

    for (const auto& item : array(member(entry, "r"))) {
        const std::int64_t timestamp = integer(element(item, 0));
        const std::int64_t modelIndex = integer(element(item, 1));
        const std::int64_t sessionIndex = integer(element(item, 2));
        TranscriptTokenTotals totals{integer(element(item, 3)), integer(element(item, 4)), integer(element(item, 5)),
                                     integer(element(item, 6)), integer(element(item, 7))};
        if (!item.is_array() || item.size() < 10) throw UnusableFile{};
        const json& dedupe = item[8];
        const json& cost = item[9];
        if (!dedupe.is_null() && !dedupe.is_string()) throw UnusableFile{};
        if (!cost.is_null() && !cost.is_number()) throw UnusableFile{};
        // Times before 1970 are negative: a transcript may carry any date.
        check(totals.uncachedInputTokens >= 0 && totals.cachedInputTokens >= 0 &&
              totals.cacheCreationTokens >= 0 && totals.outputTokens >= 0 && totals.reasoningTokens >= 0 &&
              totals.outputTokens >= totals.reasoningTokens);
        TranscriptUsageRecord record;
        record.provider = file.provider;
        record.timestampMs = timestamp;
        record.modelKey = tables.model(modelIndex);
        record.sessionKey = tables.session(sessionIndex);
        record.totals = totals;
        if (dedupe.is_string()) {
            check(dedupe.get_ref<const std::string&>().size() <= 2049);
            record.dedupeIdentity = TranscriptPrehashedText(dedupe.get<std::string>());
        }
        if (cost.is_number()) {
            const double value = cost.get<double>();
            check(std::isfinite(value) && value >= 0);
            record.reportedCostUSD = value;
        }
        file.records.push_back(std::move(record));
    }
    for (const auto& item : array(member(entry, "t"))) {
        const std::int64_t timestamp = integer(element(item, 0));
        const std::int64_t modelIndex = integer(element(item, 1));
        const std::int64_t toolIndex = integer(element(item, 2));
        const auto outcome = toolOutcomeFromCode(integer(element(item, 3)));
        check(outcome.has_value());
        file.toolRecords.push_back({file.provider, timestamp, tables.model(modelIndex), tables.tool(toolIndex), *outcome});
    }
    for (const auto& item : array(member(entry, "c"))) {
        const std::int64_t timestamp = integer(element(item, 0));
        const std::int64_t modelIndex = integer(element(item, 1));
        const std::int64_t added = integer(element(item, 2));
        const std::int64_t deleted = integer(element(item, 3));
        const json& measured = element(item, 4);
        if (!measured.is_boolean()) throw UnusableFile{};
        check(added >= 0 && deleted >= 0);
        file.codeChangeRecords.push_back({file.provider, timestamp, tables.model(modelIndex), added, deleted, measured.get<bool>()});
    }
    return file;
}

// An entry that does not decode is left out by itself: its transcript is parsed again.
std::optional<TranscriptCachedFile> readEntry(const json& entry, const Tables& tables) {
    try {
        return decodeEntry(entry, tables);
    } catch (const UnusableFile&) {
        return std::nullopt;
    } catch (const BadEntry&) {
        return std::nullopt;
    }
}

}  // namespace

std::filesystem::path TranscriptParseCache::defaultFolder() {
    return platform::StandardFolders::caches() / "app.tamzil" / "transcript-usage";
}

TranscriptParseCache::TranscriptParseCache(std::filesystem::path folder, host::RemoteLogger& logger, std::int64_t capBytes)
    : baseFile_(folder / "transcripts.json"), deltaFile_(folder / "transcripts-delta.json"), logger_(logger), capBytes_(capBytes) {
    files_ = readFile(baseFile_, capBytes_);
    for (auto& [path, entry] : readFile(deltaFile_, capBytes_)) {
        deltaPaths_.insert(path);
        files_.insert_or_assign(path, std::move(entry));
    }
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
        if (!modelBounds.fits(record.modelKey.value()) || (record.sessionKey && !sessionBounds.fits(record.sessionKey->value())))
            return false;
    for (const auto& tool : file.toolRecords)
        if (!modelBounds.fits(tool.modelKey.value()) || !toolBounds.fits(tool.toolKey.value())) return false;
    for (const auto& change : file.codeChangeRecords)
        if (!modelBounds.fits(change.modelKey.value())) return false;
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
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || info.st_size > capBytes) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    const json cache = json::parse(bytes, nullptr, false);
    if (cache.is_discarded()) return {};
    TranscriptCachedFiles files;
    try {
        const json& version = member(cache, "v");
        Tables tables;
        tables.models = textTable(member(cache, "m"), modelBounds, false);
        tables.sessions = textTable(member(cache, "s"), sessionBounds, true);
        tables.tools = textTable(member(cache, "t"), toolBounds, false);
        const json& entries = member(cache, "f");
        if (!entries.is_object()) throw UnusableFile{};
        if (integer(version) != formatVersion) return {};
        for (const auto& [path, entry] : entries.items())
            if (auto decoded = readEntry(entry, tables)) files.emplace(path, std::move(*decoded));
    } catch (const UnusableFile&) {
        return {};
    }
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
    std::error_code ignored;
    std::filesystem::create_directories(baseFile_.parent_path(), ignored);
    const bool baseExists = std::filesystem::exists(baseFile_, ignored);
    std::unordered_set<std::string> pending = deltaPaths_;
    pending.insert(changedPaths.begin(), changedPaths.end());

    if (baseExists && pending.size() <= maxDeltaPaths) {
        TranscriptCachedFiles delta;
        for (const auto& path : pending)
            if (auto found = files_.find(path); found != files_.end()) delta.emplace(path, found->second);
        if (writeFile(delta, deltaFile_)) deltaPaths_ = std::move(pending);
        return;
    }
    // One encoding serves both the size check and the write unless eviction is needed.
    auto encoded = encode(files_);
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
