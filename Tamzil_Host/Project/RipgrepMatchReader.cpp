// Reads rg's JSON lines: match records to TextMatch entries, byte offsets to UTF-16 columns.
#include "Tamzil_Host/Project/RipgrepMatchReader.hpp"

#include "Tamzil_Host/Project/SearchText.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace tamzil::project {

namespace {

using Json = nlohmann::json;
namespace search = v1::search;
namespace dom = simdjson::dom;

struct SubmatchOffsets {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

// What a match record holds for the reply; the texts point into the parsed record.
struct RecordFields {
    std::string_view path;
    std::string_view line;
    std::int64_t lineNumber = 1;
    std::vector<SubmatchOffsets> submatches;
};

std::int64_t clampedToSigned(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

const std::string* stringMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const Json* objectMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) return clampedToSigned(found->get<std::uint64_t>());
    return found->get<std::int64_t>();
}

// The reference reading of one line; false when the record is not a usable match.
bool decodeWithJson(std::string_view text, Json& record, RecordFields& fields) {
    record = Json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return false;
    const std::string* type = stringMember(record, "type");
    if (!type || *type != "match") return false;
    const Json* data = objectMember(record, "data");
    const Json* pathObject = data ? objectMember(*data, "path") : nullptr;
    const Json* linesObject = data ? objectMember(*data, "lines") : nullptr;
    const std::string* path = pathObject ? stringMember(*pathObject, "text") : nullptr;
    const std::string* line = linesObject ? stringMember(*linesObject, "text") : nullptr;
    if (!path || !line) return false;
    fields.path = *path;
    fields.line = *line;
    fields.lineNumber = integerMember(*data, "line_number").value_or(1);
    const auto submatches = data->find("submatches");
    if (submatches == data->end() || !submatches->is_array()) return false;
    for (const Json& submatch : *submatches) {
        if (!submatch.is_object()) fields.submatches.push_back({});
        else fields.submatches.push_back({integerMember(submatch, "start"), integerMember(submatch, "end")});
    }
    return true;
}

// simdjson reading of the same fields. A parse error or a non-integer number is
// left to the reference reading, so both always agree on what a line gives.
enum class FastOutcome { usable, notUsable, unsure };

// A repeated key counts with its last value, as in the reference reading.
std::optional<dom::element> lastMember(dom::object object, std::string_view key) {
    std::optional<dom::element> found;
    for (const auto field : object)
        if (field.key == key) found = field.value;
    return found;
}

std::optional<dom::element> typedMember(std::optional<dom::element> object, std::string_view key,
                                        dom::element_type type) {
    if (!object || object->type() != dom::element_type::OBJECT) return std::nullopt;
    auto found = lastMember(dom::object(*object), key);
    return found && found->type() == type ? found : std::nullopt;
}

// Fills `value` with an integer member (left empty when absent or not a number); false when unsure.
bool fastInteger(dom::object object, std::string_view key, std::optional<std::int64_t>& value) {
    const auto found = lastMember(object, key);
    if (!found) return true;
    switch (found->type()) {
        case dom::element_type::INT64: value = std::int64_t(*found); return true;
        case dom::element_type::UINT64: value = clampedToSigned(std::uint64_t(*found)); return true;
        case dom::element_type::DOUBLE: return false;
        default: return true;
    }
}

// `text` has at least simdjson's padding of spare capacity.
FastOutcome decodeFast(dom::parser& parser, const std::string& text, RecordFields& fields) {
    dom::element record;
    if (parser.parse(text.data(), text.size(), false).get(record) != simdjson::SUCCESS) return FastOutcome::unsure;
    const auto type = typedMember(record, "type", dom::element_type::STRING);
    if (!type || std::string_view(*type) != "match") return FastOutcome::notUsable;
    const auto data = typedMember(record, "data", dom::element_type::OBJECT);
    const auto path = typedMember(typedMember(data, "path", dom::element_type::OBJECT), "text", dom::element_type::STRING);
    const auto line = typedMember(typedMember(data, "lines", dom::element_type::OBJECT), "text", dom::element_type::STRING);
    if (!path || !line) return FastOutcome::notUsable;
    fields.path = std::string_view(*path);
    fields.line = std::string_view(*line);
    std::optional<std::int64_t> lineNumber;
    if (!fastInteger(dom::object(*data), "line_number", lineNumber)) return FastOutcome::unsure;
    fields.lineNumber = lineNumber.value_or(1);
    const auto submatches = typedMember(data, "submatches", dom::element_type::ARRAY);
    if (!submatches) return FastOutcome::notUsable;
    for (const auto submatch : dom::array(*submatches)) {
        SubmatchOffsets offsets;
        if (submatch.type() == dom::element_type::OBJECT &&
            (!fastInteger(dom::object(submatch), "start", offsets.start) ||
             !fastInteger(dom::object(submatch), "end", offsets.end)))
            return FastOutcome::unsure;
        fields.submatches.push_back(offsets);
    }
    return FastOutcome::usable;
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Protobuf's wire form, written the way its encoder writes these messages: fields in
// number order, scalars and strings at their default value left out, submessages
// always written once set.
using google::protobuf::io::CodedOutputStream;

void appendVarint(std::string& out, std::uint64_t value) {
    std::array<std::uint8_t, 10> bytes;
    const std::uint8_t* end = CodedOutputStream::WriteVarint64ToArray(value, bytes.data());
    out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(end - bytes.data()));
}

void appendUint32Field(std::string& out, int field, std::uint32_t value) {
    if (value == 0) return;
    out.push_back(static_cast<char>(field << 3));
    appendVarint(out, value);
}

void appendBytesField(std::string& out, int field, std::string_view bytes) {
    out.push_back(static_cast<char>(field << 3 | 2));
    appendVarint(out, bytes.size());
    out.append(bytes);
}

// A message of a few small fields, written on the stack: a Range holds at most four
// 32-bit varint fields (24 bytes), a MatchRange two Ranges with their tags and lengths.
class SmallMessage {
public:
    void uint32Field(int field, std::uint32_t value) {
        if (value == 0) return;
        bytes_[size_++] = static_cast<char>(field << 3);
        varint(value);
    }
    void messageField(int field, const SmallMessage& message) {
        bytes_[size_++] = static_cast<char>(field << 3 | 2);
        varint(message.size_);
        std::memcpy(bytes_.data() + size_, message.bytes_.data(), message.size_);
        size_ += message.size_;
    }
    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    void varint(std::uint32_t value) {
        auto* start = reinterpret_cast<std::uint8_t*>(bytes_.data() + size_);
        size_ += static_cast<std::size_t>(CodedOutputStream::WriteVarint32ToArray(value, start) - start);
    }

    std::array<char, 64> bytes_{};
    std::size_t size_ = 0;
};

// One MatchRange as setLineRanges fills it: the source at the line, the preview at line 0.
void appendMatchRange(std::string& out, std::uint32_t lineIndex, std::uint32_t startColumn, std::uint32_t endColumn) {
    SmallMessage source, preview, range;
    source.uint32Field(1, lineIndex);
    source.uint32Field(2, startColumn);
    source.uint32Field(3, lineIndex);
    source.uint32Field(4, endColumn);
    preview.uint32Field(2, startColumn);
    preview.uint32Field(4, endColumn);
    range.messageField(1, source);
    range.messageField(2, preview);
    appendBytesField(out, 2, range.view());
}

// The encoded TextMatch of a usable record into `out`; false when the record gives no range.
bool encodeMatch(const RecordFields& fields, std::string& out) {
    out.clear();
    if (fields.submatches.empty()) return false;
    const auto lineIndex = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(fields.lineNumber - 1, 0, std::numeric_limits<std::uint32_t>::max()));
    const std::string_view displayLine = withoutLineEnd(fields.line);
    // A line of at most snippetCharacterLimit bytes has no more characters: it is its own snippet.
    std::string cut;
    if (displayLine.size() > snippetCharacterLimit) cut = snippetOf(displayLine);
    const std::string_view snippet = displayLine.size() > snippetCharacterLimit ? std::string_view(cut) : displayLine;
    if (!snippet.empty()) appendBytesField(out, 1, snippet);
    const std::size_t withoutRanges = out.size();
    const auto columnLimit = static_cast<std::uint32_t>(utf16Length(snippet));
    for (const auto& [start, end] : fields.submatches) {
        if (!start || !end) continue;
        const std::uint32_t startColumn = columnOfByteOffset(fields.line, *start);
        const std::uint32_t endColumn = std::min(columnOfByteOffset(fields.line, *end), columnLimit);
        if (startColumn >= columnLimit) continue;
        appendMatchRange(out, lineIndex, startColumn, endColumn);
    }
    return out.size() > withoutRanges;
}

}  // namespace

struct RipgrepMatchReader::FastParser {
    dom::parser parser;
    std::string padded;  // the line, with spare capacity for the padding simdjson may read past its end
    RecordFields fields;  // kept between lines for its storage
    Json record;          // the reference reading's record, which `reference` points into
    RecordFields reference;

    // The path of one usable match record of one output line, its TextMatch encoded
    // into `match`; nothing for a line that gives none. The path lives until the next read.
    std::optional<std::string_view> read(std::string_view text, std::string& match) {
        padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        padded.assign(text);
        fields = {.submatches = std::move(fields.submatches)};
        fields.submatches.clear();
        const FastOutcome outcome = decodeFast(parser, padded, fields);
        if (outcome == FastOutcome::usable) return usable(fields, match);
        if (outcome == FastOutcome::notUsable) return std::nullopt;
        reference = {};
        return decodeWithJson(text, record, reference) ? usable(reference, match) : std::nullopt;
    }

private:
    static std::optional<std::string_view> usable(const RecordFields& read, std::string& match) {
        if (!encodeMatch(read, match)) return std::nullopt;
        return read.path;
    }
};

RipgrepMatchReader::RipgrepMatchReader(std::int64_t limit, SearchReplyBudget budget)
    : limit_(limit), budget_(std::move(budget)), fastParser_(std::make_unique<FastParser>()) {}

RipgrepMatchReader::~RipgrepMatchReader() = default;

void RipgrepMatchReader::readLine(std::string_view line) {
    if (complete_ || line.empty()) return;
    const auto path = fastParser_->read(line, match_);
    if (!path) return;
    const auto known = fileIndex_.find(*path);
    const std::size_t file = known != fileIndex_.end() ? static_cast<std::size_t>(known->second) : files_.size();
    // Only a match that is really left out makes the answer truncated.
    if (count_ >= limit_ || !budget_.admitMatch(file, *path, match_.size())) {
        complete_ = true;
        return;
    }
    if (known == fileIndex_.end()) {
        fileIndex_.emplace(*path, static_cast<int>(file));
        files_.push_back({std::string(*path), {}});
        // The first file's buffer becomes the reply: room for all of it is set aside
        // at once (pages are touched only as they are written), so a large reply is
        // never copied to grow or to be assembled.
        if (file == 0) files_.front().matches.reserve(budget_.limit());
    }
    appendBytesField(files_[file].matches, 2, match_);
    ++count_;
}

namespace {

// A FileMatch's tag and length, then its path field: what comes before its matches.
std::string fileMatchHead(const std::string& path, std::size_t matchesBytes) {
    std::string pathField;
    if (!path.empty()) appendBytesField(pathField, 1, path);
    std::string head;
    head.push_back(static_cast<char>(1 << 3 | 2));
    appendVarint(head, pathField.size() + matchesBytes);
    head.append(pathField);
    return head;
}

}  // namespace

std::string RipgrepMatchReader::takeEncodedResponse() {
    std::string encoded;
    if (!files_.empty()) {
        // In place within the room set aside: the whole reply fits the budget it holds.
        encoded = std::move(files_.front().matches);
        encoded.insert(0, fileMatchHead(files_.front().path, encoded.size()));
    }
    for (std::size_t index = 1; index < files_.size(); ++index) {
        encoded.append(fileMatchHead(files_[index].path, files_[index].matches.size()));
        encoded.append(files_[index].matches);
    }
    if (complete_) appendUint32Field(encoded, 2, 1);
    files_.clear();
    fileIndex_.clear();
    return encoded;
}

search::SearchResponse RipgrepMatchReader::takeResponse() {
    search::SearchResponse response;
    // Made of strings that were valid UTF-8 JSON text, so it always decodes.
    response.ParseFromString(takeEncodedResponse());
    return response;
}

std::uint32_t columnOfByteOffset(std::string_view line, std::int64_t offset) {
    if (offset <= 0) return 0;
    if (static_cast<std::uint64_t>(offset) >= line.size()) return static_cast<std::uint32_t>(utf16Length(line));
    return static_cast<std::uint32_t>(utf16Length(line.substr(0, static_cast<std::size_t>(offset))));
}

search::SearchResponse collectRipgrepMatches(std::string_view output, std::int64_t limit, SearchReplyBudget budget) {
    RipgrepMatchReader reader(limit, std::move(budget));
    std::size_t position = 0;
    while (position < output.size() && !reader.complete()) {
        const std::size_t newline = std::min(output.find('\n', position), output.size());
        reader.readLine(output.substr(position, newline - position));
        position = newline + 1;
    }
    return reader.takeResponse();
}

}  // namespace tamzil::project
