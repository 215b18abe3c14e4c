// The parse cache file read with simdjson's on-demand API: every value is checked, the ones the
// reader does not use as strictly as its own, so that a file loads exactly what a whole-document
// parse of it would.
#include "Tamzil_Host/Transcripts/TranscriptCacheFileReader.hpp"

#include "Tamzil_Host/Transcripts/TranscriptHugePageBlock.hpp"
#include "Tamzil_Host/Transcripts/TranscriptParseOperations.hpp"
#include "Tamzil_Host/Transcripts/TranscriptParseCache.hpp"

#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

namespace tamzil::transcripts {
namespace {
namespace cachefile {

namespace od = simdjson::ondemand;

// The file is not valid JSON: nothing of it loads.
struct BrokenJson {};

void need(simdjson::error_code error) {
    if (error) throw BrokenJson{};
}

od::value unwrap(simdjson::simdjson_result<od::value> result) {
    od::value value;
    need(std::move(result).get(value));
    return value;
}

// simdjson refuses integers past 64 bits, which JSON allows: they are floats, valid while finite.
bool finiteBigInteger(std::string_view token) {
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
        token.remove_suffix(1);
    std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
    if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return std::isfinite(std::strtod(std::string(token).c_str(), nullptr));
}

// A JSON number: a whole number within int64, or another valid number (none).
struct Number {
    std::optional<std::int64_t> integer;
    double value = 0;
};

Number number(od::value value) {
    od::number parsed;
    if (value.get_number().get(parsed)) {
        const std::string_view token = value.raw_json_token();
        if (!finiteBigInteger(token)) throw BrokenJson{};
        return {std::nullopt, std::strtod(std::string(token).c_str(), nullptr)};
    }
    switch (parsed.get_number_type()) {
        case od::number_type::signed_integer:
            return {parsed.get_int64(), static_cast<double>(parsed.get_int64())};
        case od::number_type::unsigned_integer:
            return {std::nullopt, static_cast<double>(parsed.get_uint64())};
        default:
            return {std::nullopt, parsed.get_double()};
    }
}

void validate(od::value value);

void validateElements(od::array array) {
    for (auto item : array) validate(unwrap(item));
}

void validateFields(od::object object) {
    for (auto field : object) {
        std::string_view key;
        need(field.unescaped_key().get(key));
        validate(unwrap(field.value()));
    }
}

// Checks a value the reader does not use: it must be valid all the same.
void validate(od::value value) {
    od::json_type type;
    need(value.type().get(type));
    switch (type) {
        case od::json_type::array: {
            od::array array;
            need(value.get_array().get(array));
            validateElements(array);
            break;
        }
        case od::json_type::object: {
            od::object object;
            need(value.get_object().get(object));
            validateFields(object);
            break;
        }
        case od::json_type::number:
            number(value);
            break;
        case od::json_type::string: {
            std::string_view text;
            need(value.get_string().get(text));
            break;
        }
        case od::json_type::boolean: {
            bool flag = false;
            need(value.get_bool().get(flag));
            break;
        }
        case od::json_type::null: {
            bool null = false;
            need(value.is_null().get(null));
            if (!null) throw BrokenJson{};
            break;
        }
    }
}

od::json_type typeOf(od::value value) {
    od::json_type type;
    need(value.type().get(type));
    return type;
}

// Each reader below gives none for a value of the wrong kind (null included), after checking it.
template <typename Container>
std::optional<Container> containerOf(od::value value, od::json_type type) {
    if (typeOf(value) != type) {
        validate(value);
        return std::nullopt;
    }
    Container container;
    need(value.get(container));
    return container;
}

std::optional<od::array> arrayOf(od::value value) { return containerOf<od::array>(value, od::json_type::array); }
std::optional<od::object> objectOf(od::value value) { return containerOf<od::object>(value, od::json_type::object); }

std::optional<std::int64_t> integer(od::value value) {
    std::int64_t whole = 0;
    if (!value.get_int64().get(whole)) return whole;  // the common case; a value that fails it is left as it was
    if (typeOf(value) == od::json_type::number) return number(value).integer;
    validate(value);
    return std::nullopt;
}

std::optional<bool> flag(od::value value) {
    if (typeOf(value) != od::json_type::boolean) {
        validate(value);
        return std::nullopt;
    }
    bool result = false;
    need(value.get_bool().get(result));
    return result;
}

std::optional<std::string_view> text(od::value value) {
    if (typeOf(value) != od::json_type::string) {
        validate(value);
        return std::nullopt;
    }
    // A text without escapes is its bytes in the file (the first pass has checked them): most
    // texts here, and copying them all would fault in a string buffer as large as the file.
    std::string_view token = value.raw_json_token();
    while (token.size() > 1 && token.back() != '"') token.remove_suffix(1);
    if (token.size() >= 2 && token.find('\\') == std::string_view::npos) return token.substr(1, token.size() - 2);
    std::string_view result;
    need(value.get_string().get(result));
    return result;
}

bool isNull(od::value value) {
    if (typeOf(value) != od::json_type::null) return false;
    validate(value);
    return true;
}

// A row: an array whose first elements are the row's values, in order; more are checked and
// ignored. readElement(index, value) gives false for a bad value; a short row is bad too.
template <typename ReadElement>
bool readRow(od::value value, std::size_t needed, ReadElement readElement) {
    auto array = arrayOf(value);
    if (!array) return false;
    std::size_t index = 0;
    bool good = true;
    for (auto item : *array) {
        od::value element = unwrap(item);
        if (index < needed) good = readElement(index, element) && good;
        else validate(element);
        ++index;
    }
    return good && index >= needed;
}

// The rows of one kind; readOne(value, rows) adds a row or gives false. None if any row is bad.
template <typename ReadOne>
std::optional<TranscriptPackedEntry::Rows> readRows(od::value value, ReadOne readOne) {
    auto array = arrayOf(value);
    if (!array) return std::nullopt;
    TranscriptPackedEntry::Rows rows;
    bool good = true;
    for (auto item : *array) good = readOne(unwrap(item), rows) && good;
    if (!good) return std::nullopt;
    return rows;
}

bool setInteger(std::int64_t& target, od::value value) {
    const auto read = integer(value);
    if (read) target = *read;
    return read.has_value();
}

bool readUsageRow(od::value value, TranscriptPackedEntry::Rows& rows) {
    TranscriptPackedEntry::UsageRow row;
    std::int64_t* integers[] = {&row.timestampMs, &row.model, &row.session, &row.totals.uncachedInputTokens, &row.totals.cachedInputTokens,
                                &row.totals.cacheCreationTokens, &row.totals.outputTokens, &row.totals.reasoningTokens};
    const bool read = readRow(value, 10, [&](std::size_t index, od::value element) {
        if (index < 8) return setInteger(*integers[index], element);
        if (isNull(element)) return true;
        if (index == 8) {
            row.dedupeIdentity = text(element);
            return row.dedupeIdentity && row.dedupeIdentity->size() <= 2049;
        }
        if (typeOf(element) != od::json_type::number) {
            validate(element);
            return false;
        }
        row.reportedCostUSD = number(element).value;
        return std::isfinite(*row.reportedCostUSD) && *row.reportedCostUSD >= 0;
    });
    // Times before 1970 are negative: a transcript may carry any date.
    const auto& totals = row.totals;
    if (!read || totals.uncachedInputTokens < 0 || totals.cachedInputTokens < 0 || totals.cacheCreationTokens < 0 ||
        totals.outputTokens < 0 || totals.reasoningTokens < 0 || totals.outputTokens < totals.reasoningTokens)
        return false;
    rows.add(row);
    return true;
}

bool readToolRow(od::value value, TranscriptPackedEntry::Rows& rows) {
    TranscriptPackedEntry::ToolRow row;
    std::int64_t outcome = -1;
    std::int64_t* integers[] = {&row.timestampMs, &row.model, &row.tool, &outcome};
    const bool read = readRow(value, 4, [&](std::size_t index, od::value element) { return setInteger(*integers[index], element); });
    const auto known = toolOutcomeFromCode(outcome);
    if (!read || !known) return false;
    row.outcome = *known;
    rows.add(row);
    return true;
}

bool readChangeRow(od::value value, TranscriptPackedEntry::Rows& rows) {
    TranscriptPackedEntry::ChangeRow row;
    std::int64_t* integers[] = {&row.timestampMs, &row.model, &row.linesAdded, &row.linesDeleted};
    const bool read = readRow(value, 5, [&](std::size_t index, od::value element) {
        if (index < 4) return setInteger(*integers[index], element);
        const auto measured = flag(element);
        row.measured = measured.value_or(false);
        return measured.has_value();
    });
    if (!read || row.linesAdded < 0 || row.linesDeleted < 0) return false;
    rows.add(row);
    return true;
}

// A member of an object read as a whole document reads it: the last one of a name counts, and
// null counts as missing. Outer none: not given; inner none: not usable.
template <typename T>
using Member = std::optional<std::optional<T>>;

template <typename T>
bool usable(const Member<T>& member) {
    return member && *member;
}

std::optional<TranscriptPackedEntry> readEntry(od::object object, TranscriptPackedFile& file) {
    Member<std::int64_t> size, modified, malformed, issues, accessed;
    Member<std::string_view> provider;
    Member<bool> parsed;
    Member<TranscriptPackedEntry::Rows> usage, tools, changes;
    for (auto field : object) {
        std::string_view key;
        need(field.unescaped_key().get(key));
        od::value member = unwrap(field.value());
        if (key == "s") size = integer(member);
        else if (key == "m") modified = integer(member);
        else if (key == "p") provider = text(member);
        else if (key == "x") malformed = integer(member);
        else if (key == "i") issues = integer(member);
        else if (key == "y") parsed = flag(member);
        else if (key == "a") accessed = integer(member);
        else if (key == "r") usage = readRows(member, readUsageRow);
        else if (key == "t") tools = readRows(member, readToolRow);
        else if (key == "c") changes = readRows(member, readChangeRow);
        else validate(member);
    }
    if (!usable(size) || !usable(modified) || !usable(provider) || !usable(malformed) || !usable(issues) || !usable(parsed) ||
        !usable(accessed) || !usable(usage) || !usable(tools) || !usable(changes))
        return std::nullopt;
    const auto known = providerFromName(**provider);
    TranscriptPackedEntry entry;
    entry.size = **size;
    entry.modificationTimeMs = **modified;
    entry.malformedRecords = **malformed;
    entry.activityIssues = **issues;
    entry.activityParsed = **parsed;
    entry.lastAccessMs = **accessed;
    if (!known || entry.size < 0 || entry.modificationTimeMs < 0 || entry.malformedRecords < 0 || entry.lastAccessMs < 0 ||
        entry.activityIssues < 0)
        return std::nullopt;
    entry.provider = *known;
    entry.setRows(**usage, **tools, **changes, file);
    return entry;
}

// A table of texts: none unless every item is a string. Texts outside the bounds are kept as
// unusable places, so that the positions after them still match.
struct Table {
    std::vector<std::string_view> texts;
    std::vector<bool> usable;
};

std::optional<Table> readTable(od::value value, TranscriptCacheTextBounds bounds) {
    auto array = arrayOf(value);
    if (!array) return std::nullopt;
    Table table;
    bool allTexts = true;
    for (auto item : *array) {
        const auto read = text(unwrap(item));
        allTexts = allTexts && read.has_value();
        table.texts.push_back(read.value_or(std::string_view()));
        table.usable.push_back(read && bounds.fits(*read));
    }
    if (!allTexts) return std::nullopt;
    return table;
}

// The members of an entries object in file order; none for a member that is no object or no
// usable entry (a later member of its name then removes an earlier one).
using EntryList = std::vector<std::pair<std::string, std::optional<TranscriptPackedEntry>>>;

// Adds the list's entries as a whole parse reads them: the last member of a path counts.
void addInOrder(EntryList& list, TranscriptPackedEntries& entries) {
    for (auto& [path, entry] : list) {
        if (entry) entries.insert_or_assign(std::move(path), std::move(*entry));
        else entries.erase(path);
    }
}

// Runs work(lane) for lanes 1 to width - 1 on threads of their own and lane 0 on this thread. The
// lanes share their work, so a lane that gets no thread is left out: the others do its share.
template <typename Work>
void runOnLanes(unsigned width, Work work) {
    std::vector<std::thread> helpers;
    for (unsigned lane = 1; lane < width; ++lane) {
        try {
            helpers.emplace_back(work, lane);
        } catch (const std::system_error&) {
            break;
        }
    }
    work(0u);
    for (auto& helper : helpers) helper.join();
}

// The file takes a lane's arena, whose last block is mostly unused huge pages: only what it holds stays.
void adoptArena(TranscriptPackedFile& file, TranscriptPackedFile& arena) {
    arena.trim();
    file.adopt(std::move(arena));
}

// The root's members other than the entries: the last of a name counts.
struct RootMembers {
    Member<std::int64_t> version;
    Member<Table> models, sessions, tools;

    // False for a key that is not one of them.
    bool read(std::string_view key, od::value member) {
        if (key == "v") version = integer(member);
        else if (key == "m") models = readTable(member, transcriptModelBounds);
        else if (key == "s") sessions = readTable(member, transcriptSessionBounds);
        else if (key == "t") tools = readTable(member, transcriptToolBounds);
        else return false;
        return true;
    }
    // The members given in a later part of the file replace these.
    void takeLater(RootMembers& later) {
        if (later.version) version = std::move(later.version);
        if (later.models) models = std::move(later.models);
        if (later.sessions) sessions = std::move(later.sessions);
        if (later.tools) tools = std::move(later.tools);
    }
    bool usableWithThisFormat() const {
        return usable(version) && **version == TranscriptParseCache::formatVersion && usable(models) && usable(sessions) &&
               usable(tools);
    }
};

// An entry of the file: its key, and the text of its object (none for a value of another kind).
struct EntryText {
    std::string key;
    std::optional<std::string_view> object;
};

// Reads the entries' objects on several threads, each with a parser of its own over its part of
// the file's bytes (which are padded to their end), into arenas that the file adopts. Nothing
// loads when any entry is broken JSON, as in a parse of the whole file.
class ParallelEntryReader {
public:
    ParallelEntryReader(const std::vector<EntryText>& texts, const char* bytesEnd)
        : texts_(texts), bytesEnd_(bytesEnd), read_(texts.size()) {}

    std::vector<std::optional<TranscriptPackedEntry>> run(TranscriptPackedFile& file) {
        const unsigned width = texts_.size() < minimumForThreads ? 1 : transcriptParserWidth(std::thread::hardware_concurrency());
        std::vector<TranscriptPackedFile> arenas(width);
        runOnLanes(width, [this, &arenas](unsigned lane) { work(arenas[lane]); });
        if (broken_) throw BrokenJson{};
        for (auto& arena : arenas) adoptArena(file, arena);
        return std::move(read_);
    }

private:
    // Fewer entries are read on the calling thread alone.
    static constexpr std::size_t minimumForThreads = 64;

    void work(TranscriptPackedFile& arena) {
        od::parser parser;
        try {
            for (std::size_t i; !broken_ && (i = next_++) < texts_.size();)
                if (texts_[i].object) read_[i] = readOne(parser, *texts_[i].object, arena);
        } catch (const BrokenJson&) {
            broken_ = true;
        }
    }

    std::optional<TranscriptPackedEntry> readOne(od::parser& parser, std::string_view text, TranscriptPackedFile& arena) {
        const auto room = static_cast<std::size_t>(bytesEnd_ - text.data());
        od::document document;
        need(parser.iterate(simdjson::padded_string_view(text.data(), text.size(), room)).get(document));
        od::object object;
        need(document.get_object().get(object));
        auto entry = readEntry(object, arena);
        if (!document.current_location().error()) throw BrokenJson{};  // more after the object
        return entry;
    }

    const std::vector<EntryText>& texts_;
    const char* bytesEnd_;
    std::vector<std::optional<TranscriptPackedEntry>> read_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> broken_{false};
};

std::optional<TranscriptPackedEntries> readEntries(od::value value, TranscriptPackedFile& file, const char* bytesEnd) {
    auto object = objectOf(value);
    if (!object) return std::nullopt;
    // This pass only finds each entry's text (and checks what is no object); the entries are
    // read from their texts in parallel.
    std::vector<EntryText> texts;
    for (auto field : *object) {
        std::string_view path;
        need(field.unescaped_key().get(path));
        od::value member = unwrap(field.value());
        EntryText text{std::string(path), std::nullopt};
        if (typeOf(member) == od::json_type::object) {
            od::object entry;
            need(member.get_object().get(entry));
            std::string_view raw;
            need(entry.raw_json().get(raw));
            text.object = raw;
        } else {
            validate(member);
        }
        texts.push_back(std::move(text));
    }
    auto read = ParallelEntryReader(texts, bytesEnd).run(file);
    EntryList list;
    list.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) list.emplace_back(std::move(texts[i].key), std::move(read[i]));
    TranscriptPackedEntries entries;
    addInOrder(list, entries);
    return entries;
}

void fillTables(TranscriptPackedFile& file, const Table& models, const Table& sessions, const Table& tools) {
    for (std::size_t i = 0; i < models.texts.size(); ++i)
        file.models.push_back(models.usable[i] ? TranscriptPrehashedText(std::string(models.texts[i])) : TranscriptPrehashedText());
    for (std::size_t i = 0; i < sessions.texts.size(); ++i)
        if (sessions.usable[i] && !sessions.texts[i].empty()) file.sessions.emplace_back(TranscriptPrehashedText(std::string(sessions.texts[i])));
        else file.sessions.emplace_back();
    for (std::size_t i = 0; i < tools.texts.size(); ++i)
        file.tools.push_back(tools.usable[i] ? TranscriptPrehashedText(std::string(tools.texts[i])) : TranscriptPrehashedText());
}

// The loaded entries with the file's tables: an entry using a table text that is unusable is left out.
TranscriptPackedEntries finishEntries(TranscriptPackedEntries loaded, std::shared_ptr<TranscriptPackedFile> file,
                                      const Table& models, const Table& sessions, const Table& tools) {
    fillTables(*file, models, sessions, tools);
    std::erase_if(loaded, [&](const auto& item) { return !item.second.fits(models.usable, sessions.usable, tools.usable); });
    for (auto& [path, entry] : loaded) entry.setFile(file);
    return loaded;
}

TranscriptPackedEntries readDocument(od::document& document, const char* bytesEnd) {
    od::object root;
    if (document.get_object().get(root)) return {};
    RootMembers members;
    Member<TranscriptPackedEntries> entries;
    auto file = std::make_shared<TranscriptPackedFile>();
    for (auto field : root) {
        std::string_view key;
        need(field.unescaped_key().get(key));
        od::value member = unwrap(field.value());
        if (members.read(key, member)) continue;
        if (key == "f") entries = readEntries(member, *file, bytesEnd);
        else validate(member);
    }
    if (!document.current_location().error()) return {};  // more after the document
    if (!members.usableWithThisFormat() || !usable(entries)) return {};
    return finishEntries(std::move(**entries), std::move(file), **members.models, **members.sessions, **members.tools);
}

// The members of an entries object, each read where it stands.
void readEntriesHere(od::object object, TranscriptPackedFile& arena, EntryList& list) {
    for (auto field : object) {
        std::string_view path;
        need(field.unescaped_key().get(path));
        od::value member = unwrap(field.value());
        std::optional<TranscriptPackedEntry> entry;
        if (typeOf(member) == od::json_type::object) {
            od::object fields;
            need(member.get_object().get(fields));
            entry = readEntry(fields, arena);
        } else {
            validate(member);
        }
        list.emplace_back(std::string(path), std::move(entry));
    }
}

// What one piece of a cut file holds: root members and entries, in order.
struct RootPiece {
    RootMembers root;
    EntryList entries;
    int members = 0;
    int entryObjects = 0;  // members named "f"
    bool endsWithEntries = false;
    // The tables' texts, copied: the parser that read them goes on to other pieces.
    std::deque<std::string> texts;

    void ownTexts(Member<Table>& table) {
        if (!usable(table)) return;
        for (auto& text : (*table)->texts) text = texts.emplace_back(text);
    }
};

RootPiece readRootPiece(od::document& document, TranscriptPackedFile& arena) {
    RootPiece piece;
    od::object root;
    need(document.get_object().get(root));
    for (auto field : root) {
        std::string_view key;
        need(field.unescaped_key().get(key));
        od::value member = unwrap(field.value());
        ++piece.members;
        piece.endsWithEntries = key == "f";
        if (piece.root.read(key, member)) continue;
        if (key != "f") validate(member);
        else if (auto entries = objectOf(member)) {
            ++piece.entryObjects;
            readEntriesHere(*entries, arena, piece.entries);
        } else {
            throw BrokenJson{};  // not what a cut file holds: read it whole
        }
    }
    if (!document.current_location().error()) throw BrokenJson{};  // more after the document
    piece.ownTexts(piece.root.models);
    piece.ownTexts(piece.root.sessions);
    piece.ownTexts(piece.root.tools);
    return piece;
}

// A large file read as many documents at once, each lane of threads with one parser reused from
// piece to piece, where a parse of the whole file first would index all of it on one thread (and
// fault in an index as large as the file). The entries object is cut at the separators around one
// entry per cut: that entry is copied out and read apart, and the bytes it leaves free close the
// piece before it ("}}") and open the one after ("{\"f\":{"). Each piece must then be a whole
// document, the first ending in the entries object and the others holding only entries (the
// last one the root's other members too): a cut anywhere else (inside a text, a deeper object)
// leaves some piece unbalanced or unclosed, so when every piece reads, the file is exactly the
// pieces joined and reads as a whole parse of it would. Otherwise the bytes are put back and the
// file is read whole.
class CutFileReader {
public:
    static constexpr std::size_t minimumBytes = 256 * 1024;

    CutFileReader(char* bytes, std::size_t size, const char* bytesEnd) : bytes_(bytes), size_(size), bytesEnd_(bytesEnd) {}

    std::optional<TranscriptPackedEntries> read(unsigned width) {
        if (size_ < minimumBytes || width < 2) return std::nullopt;
        // Pieces small enough that each lane's index stays small, few enough to cost nothing apart.
        const auto pieces = static_cast<unsigned>(std::min<std::size_t>(width * piecesPerLane, size_ / minimumPieceBytes));
        if (!findCuts(pieces)) return std::nullopt;
        cutPieces();
        std::optional<TranscriptPackedEntries> entries;
        try {
            entries = readPieces(width);
        } catch (const BrokenJson&) {
            // Some piece is no whole document: the parse of the whole file decides.
        }
        putBytesBack();
        return entries;
    }

private:
    static constexpr std::string_view separator = "},\"";
    static constexpr std::string_view opening = "{\"f\":{";
    static constexpr unsigned piecesPerLane = 8;
    static constexpr std::size_t minimumPieceBytes = 32 * 1024;

    struct Cut {
        std::size_t before = 0;  // the comma before the copied entry
        std::size_t after = 0;   // the comma after it
        simdjson::padded_string entry;
    };
    struct Piece {
        EntryList copied;  // the copied entry before the piece
        RootPiece read;
    };
    struct Lane {
        od::parser parser;
        TranscriptPackedFile arena;
    };

    std::size_t separatorFrom(std::size_t from) const {
        const std::string_view text(bytes_, size_);
        const auto found = text.find(separator, from);
        return found == std::string_view::npos ? found : found + 1;  // the comma
    }

    bool findCuts(unsigned pieces) {
        std::size_t from = 0;
        for (unsigned k = 1; k < pieces; ++k) {
            Cut cut;
            cut.before = separatorFrom(std::max(from, size_ / pieces * k));
            if (cut.before == std::string_view::npos) return false;
            cut.after = separatorFrom(cut.before);
            // Room for "}}" after the piece before and the opening of the piece after.
            if (cut.after == std::string_view::npos || cut.after - cut.before < 2 + opening.size()) return false;
            std::string entry;
            entry.reserve(cut.after - cut.before + 1);
            entry.append(1, '{').append(bytes_ + cut.before + 1, cut.after - cut.before - 1).append(1, '}');
            cut.entry = simdjson::padded_string(entry);
            from = cut.after + 1;
            cuts_.push_back(std::move(cut));
        }
        return !cuts_.empty();
    }

    void cutPieces() {
        for (const auto& cut : cuts_) {
            saved_.emplace_back(cut.before, std::string(bytes_ + cut.before, cut.after + 1 - cut.before));
            bytes_[cut.before] = '}';
            bytes_[cut.before + 1] = '}';
            std::copy(opening.begin(), opening.end(), bytes_ + cut.after + 1 - opening.size());
        }
    }

    void putBytesBack() {
        for (const auto& [at, original] : saved_) std::copy(original.begin(), original.end(), bytes_ + at);
    }

    // Piece k runs from the opening written before it (the file's start for the first) to the
    // "}}" written after it (the file's end for the last).
    simdjson::padded_string_view piece(std::size_t k) const {
        const std::size_t begin = k == 0 ? 0 : cuts_[k - 1].after + 1 - opening.size();
        const std::size_t end = k == cuts_.size() ? size_ : cuts_[k].before + 2;
        return simdjson::padded_string_view(bytes_ + begin, end - begin, static_cast<std::size_t>(bytesEnd_ - (bytes_ + begin)));
    }

    void readPiece(std::size_t k, Lane& lane, Piece& out) {
        if (k > 0) {
            od::document document;
            need(lane.parser.iterate(cuts_[k - 1].entry).get(document));
            od::object object;
            need(document.get_object().get(object));
            readEntriesHere(object, lane.arena, out.copied);
            if (!document.current_location().error()) throw BrokenJson{};
        }
        od::document document;
        need(lane.parser.iterate(piece(k)).get(document));
        out.read = readRootPiece(document, lane.arena);
        const bool first = k == 0, last = k == cuts_.size();
        if (out.read.entryObjects != 1 || (first && !out.read.endsWithEntries) || (!first && !last && out.read.members != 1))
            throw BrokenJson{};
    }

    std::optional<TranscriptPackedEntries> readPieces(unsigned width) {
        std::vector<Piece> pieces(cuts_.size() + 1);
        std::size_t largest = 0;
        for (std::size_t k = 0; k < pieces.size(); ++k) largest = std::max(largest, piece(k).length());
        std::vector<Lane> lanes(width);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> broken{false};
        runOnLanes(width, [&](unsigned index) {
            Lane& lane = lanes[index];
            try {
                need(lane.parser.allocate(largest));
                for (std::size_t k; !broken && (k = next++) < pieces.size();) readPiece(k, lane, pieces[k]);
            } catch (const BrokenJson&) {
                broken = true;
            }
        });
        if (broken) throw BrokenJson{};
        return assemble(pieces, lanes);
    }

    // The pieces' members in file order, the last of a name counting, as in readDocument.
    static std::optional<TranscriptPackedEntries> assemble(std::vector<Piece>& pieces, std::vector<Lane>& lanes) {
        RootMembers& members = pieces.front().read.root;
        members.takeLater(pieces.back().read.root);
        if (!members.usableWithThisFormat()) return TranscriptPackedEntries{};
        TranscriptPackedEntries entries;
        for (auto& piece : pieces) {
            addInOrder(piece.copied, entries);
            addInOrder(piece.read.entries, entries);
        }
        auto file = std::make_shared<TranscriptPackedFile>();
        for (auto& lane : lanes) adoptArena(*file, lane.arena);
        return finishEntries(std::move(entries), std::move(file), **members.models, **members.sessions, **members.tools);
    }

    char* bytes_;
    std::size_t size_;
    const char* bytesEnd_;
    std::vector<Cut> cuts_;
    std::vector<std::pair<std::size_t, std::string>> saved_;
};

// The file's bytes, read to its end, with simdjson's padding after them, in a block of their own
// that goes back whole once the file is read.
class FileBytes {
public:
    // False past the cap, or if the file cannot be read.
    bool read(const std::filesystem::path& file, std::int64_t capBytes) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || info.st_size > capBytes) return false;
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return false;
        ssize_t got = -1;
        if (block_.reserve(static_cast<std::size_t>(info.st_size) + padding + 1)) do {
                if (block_.capacity() - size_ <= padding && !block_.reserve(block_.capacity() * 2)) {
                    got = -1;
                    break;
                }
                got = ::read(descriptor, block_.data() + size_, block_.capacity() - size_ - padding);
                if (got > 0) size_ += static_cast<std::size_t>(got);
            } while ((got > 0 || (got < 0 && errno == EINTR)) && size_ <= static_cast<std::size_t>(capBytes));
        ::close(descriptor);
        return got == 0;
    }
    simdjson::padded_string_view view() const { return simdjson::padded_string_view(block_.data(), size_, block_.capacity()); }
    char* data() const { return block_.data(); }
    std::size_t size() const { return size_; }
    // Where the padded bytes end.
    const char* end() const { return block_.data() + block_.capacity(); }

private:
    static constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

    TranscriptHugePageBlock block_;
    std::size_t size_ = 0;
};

}  // namespace cachefile
}  // namespace

TranscriptPackedEntries TranscriptCacheFileReader::read(const std::filesystem::path& file, std::int64_t capBytes) {
    cachefile::FileBytes bytes;
    if (!bytes.read(file, capBytes)) return {};
    cachefile::CutFileReader cut(bytes.data(), bytes.size(), bytes.end());
    if (auto entries = cut.read(transcriptParserWidth(std::thread::hardware_concurrency()))) return std::move(*entries);
    try {
        simdjson::ondemand::parser parser;
        simdjson::ondemand::document document;
        if (parser.iterate(bytes.view()).get(document)) return {};
        return cachefile::readDocument(document, bytes.end());
    } catch (const cachefile::BrokenJson&) {
        return {};
    }
}

}  // namespace tamzil::transcripts
