// Reads rg's JSON lines: match records to TextMatch entries, byte offsets to UTF-16 columns.
#include "Tamzil_Host/Project/RipgrepMatchReader.hpp"

#include "Tamzil_Host/Project/SearchText.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::project {

namespace {

using Json = nlohmann::json;
namespace search = v1::search;

struct MatchRecord {
    std::string path;
    search::TextMatch match;
};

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
    if (found->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(),
                                                                 std::numeric_limits<std::int64_t>::max()));
    return found->get<std::int64_t>();
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// One usable match record of one output line, or nothing.
std::optional<MatchRecord> readRecord(std::string_view text) {
    Json record = Json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    const std::string* type = stringMember(record, "type");
    if (!type || *type != "match") return std::nullopt;
    const Json* data = objectMember(record, "data");
    const Json* pathObject = data ? objectMember(*data, "path") : nullptr;
    const Json* linesObject = data ? objectMember(*data, "lines") : nullptr;
    const std::string* path = pathObject ? stringMember(*pathObject, "text") : nullptr;
    const std::string* line = linesObject ? stringMember(*linesObject, "text") : nullptr;
    if (!path || !line) return std::nullopt;

    const std::int64_t lineNumber = integerMember(*data, "line_number").value_or(1);
    const auto lineIndex = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(lineNumber - 1, 0, std::numeric_limits<std::uint32_t>::max()));
    const auto submatches = data->find("submatches");
    if (submatches == data->end() || !submatches->is_array() || submatches->empty()) return std::nullopt;

    MatchRecord out{*path, {}};
    out.match.set_snippet(snippetOf(withoutLineEnd(*line)));
    const auto columnLimit = static_cast<std::uint32_t>(utf16Length(out.match.snippet()));
    for (const Json& submatch : *submatches) {
        if (!submatch.is_object()) continue;
        const auto start = integerMember(submatch, "start");
        const auto end = integerMember(submatch, "end");
        if (!start || !end) continue;
        const std::uint32_t startColumn = columnOfByteOffset(*line, *start);
        const std::uint32_t endColumn = std::min(columnOfByteOffset(*line, *end), columnLimit);
        if (startColumn >= columnLimit) continue;
        auto* range = out.match.add_ranges();
        setLineRanges(*range, lineIndex, startColumn, endColumn);
    }
    if (out.match.ranges_size() == 0) return std::nullopt;
    return out;
}

}  // namespace

std::uint32_t columnOfByteOffset(std::string_view line, std::int64_t offset) {
    if (offset <= 0) return 0;
    if (static_cast<std::uint64_t>(offset) >= line.size()) return static_cast<std::uint32_t>(utf16Length(line));
    return static_cast<std::uint32_t>(utf16Length(line.substr(0, static_cast<std::size_t>(offset))));
}

search::SearchResponse collectRipgrepMatches(std::string_view output, std::int64_t limit) {
    search::SearchResponse response;
    std::map<std::string, std::vector<search::TextMatch>, std::less<>> byPath;
    std::vector<std::string> order;
    std::int64_t count = 0;
    std::size_t position = 0;
    while (position < output.size()) {
        const std::size_t newline = std::min(output.find('\n', position), output.size());
        const std::string_view piece = output.substr(position, newline - position);
        position = newline + 1;
        if (piece.empty()) continue;
        auto record = readRecord(piece);
        if (!record) continue;
        if (count >= limit) {
            // Only a match that is really left out makes the answer truncated.
            response.set_truncated(true);
            break;
        }
        auto [entry, added] = byPath.try_emplace(record->path);
        if (added) order.push_back(record->path);
        entry->second.push_back(std::move(record->match));
        ++count;
    }
    for (const auto& path : order) {
        auto* file = response.add_results();
        file->set_path(path);
        for (auto& match : byPath.find(path)->second) *file->add_matches() = std::move(match);
    }
    return response;
}

}  // namespace tamzil::project
