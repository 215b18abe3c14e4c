// Reads rg's JSON lines: match records to TextMatch entries, byte offsets to UTF-16 columns.
#include "Tamzil_Host/Project/RipgrepMatchReader.hpp"

#include "Tamzil_Host/Project/SearchText.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace tamzil::project {

namespace {

using Json = nlohmann::json;
namespace search = v1::search;
namespace dom = simdjson::dom;

struct MatchRecord {
    std::string path;
    search::TextMatch match;
};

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

std::optional<MatchRecord> matchOf(const RecordFields& fields) {
    if (fields.submatches.empty()) return std::nullopt;
    const auto lineIndex = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(fields.lineNumber - 1, 0, std::numeric_limits<std::uint32_t>::max()));
    MatchRecord out{std::string(fields.path), {}};
    out.match.set_snippet(snippetOf(withoutLineEnd(fields.line)));
    const auto columnLimit = static_cast<std::uint32_t>(utf16Length(out.match.snippet()));
    for (const auto& [start, end] : fields.submatches) {
        if (!start || !end) continue;
        const std::uint32_t startColumn = columnOfByteOffset(fields.line, *start);
        const std::uint32_t endColumn = std::min(columnOfByteOffset(fields.line, *end), columnLimit);
        if (startColumn >= columnLimit) continue;
        setLineRanges(*out.match.add_ranges(), lineIndex, startColumn, endColumn);
    }
    if (out.match.ranges_size() == 0) return std::nullopt;
    return out;
}

}  // namespace

struct RipgrepMatchReader::FastParser {
    dom::parser parser;
    std::string padded;  // the line, with spare capacity for the padding simdjson may read past its end

    // One usable match record of one output line, or nothing.
    std::optional<MatchRecord> read(std::string_view text) {
        padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        padded.assign(text);
        RecordFields fields;
        const FastOutcome outcome = decodeFast(parser, padded, fields);
        if (outcome == FastOutcome::usable) return matchOf(fields);
        if (outcome == FastOutcome::notUsable) return std::nullopt;
        Json record;
        RecordFields reference;
        return decodeWithJson(text, record, reference) ? matchOf(reference) : std::nullopt;
    }
};

RipgrepMatchReader::RipgrepMatchReader(std::int64_t limit, SearchReplyBudget budget)
    : limit_(limit), budget_(std::move(budget)), fastParser_(std::make_unique<FastParser>()) {}

RipgrepMatchReader::~RipgrepMatchReader() = default;

void RipgrepMatchReader::readLine(std::string_view line) {
    if (complete_ || line.empty()) return;
    auto record = fastParser_->read(line);
    if (!record) return;
    const auto known = fileIndex_.find(record->path);
    const int file = known != fileIndex_.end() ? known->second : response_.results_size();
    // Only a match that is really left out makes the answer truncated.
    if (count_ >= limit_ || !budget_.admitMatch(static_cast<std::size_t>(file), record->path, record->match.ByteSizeLong())) {
        complete_ = true;
        return;
    }
    if (known == fileIndex_.end()) {
        fileIndex_.emplace(record->path, file);
        response_.add_results()->set_path(std::move(record->path));
    }
    *response_.mutable_results(file)->add_matches() = std::move(record->match);
    ++count_;
}

search::SearchResponse RipgrepMatchReader::takeResponse() {
    response_.set_truncated(complete_);
    fileIndex_.clear();
    return std::move(response_);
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
