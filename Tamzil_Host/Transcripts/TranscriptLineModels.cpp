// Strict decoding of transcript lines with simdjson: only the listed keys are read.
#include "Tamzil_Host/Transcripts/TranscriptLineModels.hpp"

#include <simdjson.h>

#include <cmath>

namespace tamzil::transcripts {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

static_assert(TranscriptLineDecoder::padding >= simdjson::SIMDJSON_PADDING);

bool isNull(element value) { return value.type() == element_type::NULL_VALUE; }

// Each reader: true when the value is absent (null) or of the right type; false on a type mismatch.
bool readText(element value, std::optional<std::string>& out) {
    if (isNull(value)) { out.reset(); return true; }
    if (value.type() != element_type::STRING) return false;
    out = std::string(std::string_view(value.get_string().value_unsafe()));
    return true;
}

bool readInt(element value, std::optional<std::int64_t>& out) {
    switch (value.type()) {
        case element_type::NULL_VALUE: out.reset(); return true;
        case element_type::INT64: out = value.get_int64().value_unsafe(); return true;
        case element_type::DOUBLE: {
            // An integral value written with an exponent or ".0" still counts; a fraction does not.
            const double d = value.get_double().value_unsafe();
            if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
            out = static_cast<std::int64_t>(d);
            return true;
        }
        default: return false;  // strings, flags, and integers beyond int64
    }
}

bool readNumber(element value, std::optional<double>& out) {
    switch (value.type()) {
        case element_type::NULL_VALUE: out.reset(); return true;
        case element_type::INT64: out = static_cast<double>(value.get_int64().value_unsafe()); return true;
        case element_type::UINT64: out = static_cast<double>(value.get_uint64().value_unsafe()); return true;
        case element_type::DOUBLE: out = value.get_double().value_unsafe(); return true;
        default: return false;
    }
}

bool readFlag(element value, std::optional<bool>& out) {
    if (isNull(value)) { out.reset(); return true; }
    if (value.type() != element_type::BOOL) return false;
    out = value.get_bool().value_unsafe();
    return true;
}

// Reads a nested record: absent on null, a failure when not an object.
template <typename Record, typename Decode>
bool readRecord(element value, std::optional<Record>& out, Decode decode) {
    if (isNull(value)) { out.reset(); return true; }
    if (value.type() != element_type::OBJECT) return false;
    Record record;
    if (!decode(value.get_object().value_unsafe(), record)) return false;
    out = std::move(record);
    return true;
}

bool decodeClaudeUsage(object fields, TranscriptClaudeUsage& usage) {
    for (auto field : fields) {
        const std::string_view key = field.key;
        bool ok = true;
        if (key == "input_tokens") ok = readInt(field.value, usage.inputTokens);
        else if (key == "cache_read_input_tokens") ok = readInt(field.value, usage.cacheReadInputTokens);
        else if (key == "cache_creation_input_tokens") ok = readInt(field.value, usage.cacheCreationInputTokens);
        else if (key == "output_tokens") ok = readInt(field.value, usage.outputTokens);
        if (!ok) return false;
    }
    return true;
}

bool decodeClaudeMessage(object fields, TranscriptClaudeMessage& message) {
    for (auto field : fields) {
        const std::string_view key = field.key;
        bool ok = true;
        if (key == "id") ok = readText(field.value, message.id);
        else if (key == "model") ok = readText(field.value, message.model);
        else if (key == "usage") ok = readRecord(field.value, message.usage, decodeClaudeUsage);
        if (!ok) return false;
    }
    return true;
}

bool decodeClaudeUsageLine(object fields, TranscriptClaudeUsageLine& line) {
    for (auto field : fields) {
        const std::string_view key = field.key;
        bool ok = true;
        if (key == "type") ok = readText(field.value, line.type);
        else if (key == "timestamp") ok = readText(field.value, line.timestamp);
        else if (key == "sessionId") ok = readText(field.value, line.sessionID);
        else if (key == "requestId") ok = readText(field.value, line.requestID);
        else if (key == "costUSD") ok = readNumber(field.value, line.costUSD);
        else if (key == "message") ok = readRecord(field.value, line.message, decodeClaudeMessage);
        if (!ok) return false;
    }
    return true;
}

bool decodeClaudeBlock(object fields, TranscriptClaudeBlock& block) {
    for (auto field : fields) {
        const std::string_view key = field.key;
        bool ok = true;
        if (key == "type") ok = readText(field.value, block.type);
        else if (key == "id") ok = readText(field.value, block.id);
        else if (key == "name") ok = readText(field.value, block.name);
        else if (key == "tool_use_id") ok = readText(field.value, block.toolUseID);
        else if (key == "is_error") ok = readFlag(field.value, block.isError);
        if (!ok) return false;
    }
    return true;
}

// Lenient: anything but an array of valid blocks gives the empty list.
std::vector<TranscriptClaudeBlock> lenientBlocks(object message) {
    element content;
    if (message["content"].get(content) != simdjson::SUCCESS || content.type() != element_type::ARRAY) return {};
    std::vector<TranscriptClaudeBlock> blocks;
    const simdjson::dom::array items = content.get_array().value_unsafe();
    for (element item : items) {
        if (item.type() != element_type::OBJECT) return {};
        TranscriptClaudeBlock block;
        if (!decodeClaudeBlock(item.get_object().value_unsafe(), block)) return {};
        blocks.push_back(std::move(block));
    }
    return blocks;
}

std::optional<std::vector<TranscriptClaudePatchHunk>> lenientPatch(element value) {
    if (value.type() != element_type::ARRAY) return std::nullopt;
    std::vector<TranscriptClaudePatchHunk> hunks;
    const simdjson::dom::array items = value.get_array().value_unsafe();
    for (element item : items) {
        element lines;
        if (item.type() != element_type::OBJECT || item.get_object().value_unsafe()["lines"].get(lines) != simdjson::SUCCESS ||
            lines.type() != element_type::ARRAY)
            return std::nullopt;
        TranscriptClaudePatchHunk hunk;
        const simdjson::dom::array texts = lines.get_array().value_unsafe();
        for (element line : texts) {
            if (line.type() != element_type::STRING) return std::nullopt;
            hunk.lines.emplace_back(std::string_view(line.get_string().value_unsafe()));
        }
        hunks.push_back(std::move(hunk));
    }
    return hunks;
}

// Lenient, field by field: a bad field is left absent and the others kept.
std::optional<TranscriptClaudeToolUseResult> lenientToolUseResult(element value) {
    if (value.type() != element_type::OBJECT) return std::nullopt;
    TranscriptClaudeToolUseResult result;
    const object fields = value.get_object().value_unsafe();
    for (auto field : fields) {
        const std::string_view key = field.key;
        if (key == "type") {
            if (!readText(field.value, result.type)) result.type.reset();
        } else if (key == "content") {
            if (!readText(field.value, result.content)) result.content.reset();
        } else if (key == "structuredPatch") {
            result.structuredPatch = lenientPatch(field.value);
        }
    }
    return result;
}

bool decodeCodexUsage(object fields, TranscriptCodexUsage& usage) {
    for (auto field : fields) {
        const std::string_view key = field.key;
        bool ok = true;
        if (key == "input_tokens") ok = readInt(field.value, usage.inputTokens);
        else if (key == "cached_input_tokens") ok = readInt(field.value, usage.cachedInputTokens);
        else if (key == "cache_write_input_tokens") ok = readInt(field.value, usage.cacheWriteInputTokens);
        else if (key == "output_tokens") ok = readInt(field.value, usage.outputTokens);
        else if (key == "reasoning_output_tokens") ok = readInt(field.value, usage.reasoningOutputTokens);
        if (!ok) return false;
    }
    return true;
}

bool decodeCodexInfo(object fields, TranscriptCodexInfo& info) {
    for (auto field : fields)
        if (std::string_view(field.key) == "last_token_usage" && !readRecord(field.value, info.lastTokenUsage, decodeCodexUsage))
            return false;
    return true;
}

bool decodeCodexChange(object fields, TranscriptCodexChange& change) {
    for (auto field : fields) {
        const std::string_view key = field.key;
        bool ok = true;
        if (key == "type") ok = readText(field.value, change.type);
        else if (key == "content") ok = readText(field.value, change.content);
        else if (key == "unified_diff") ok = readText(field.value, change.unifiedDiff);
        if (!ok) return false;
    }
    return true;
}

bool readChanges(element value, std::optional<std::vector<std::pair<std::string, TranscriptCodexChange>>>& out) {
    if (isNull(value)) { out.reset(); return true; }
    if (value.type() != element_type::OBJECT) return false;
    std::vector<std::pair<std::string, TranscriptCodexChange>> changes;
    const object fields = value.get_object().value_unsafe();
    for (auto field : fields) {
        if (field.value.type() != element_type::OBJECT) return false;
        TranscriptCodexChange change;
        if (!decodeCodexChange(field.value.get_object().value_unsafe(), change)) return false;
        changes.emplace_back(std::string(std::string_view(field.key)), std::move(change));
    }
    out = std::move(changes);
    return true;
}

bool decodeCodexPayload(object fields, TranscriptCodexPayload& payload) {
    for (auto field : fields) {
        const std::string_view key = field.key;
        bool ok = true;
        if (key == "type") ok = readText(field.value, payload.type);
        else if (key == "id") ok = readText(field.value, payload.id);
        else if (key == "session_id") ok = readText(field.value, payload.sessionID);
        else if (key == "model") ok = readText(field.value, payload.model);
        else if (key == "info") ok = readRecord(field.value, payload.info, decodeCodexInfo);
        else if (key == "call_id") ok = readText(field.value, payload.callID);
        else if (key == "name") ok = readText(field.value, payload.name);
        else if (key == "status") ok = readText(field.value, payload.status);
        else if (key == "success") ok = readFlag(field.value, payload.success);
        else if (key == "is_error") ok = readFlag(field.value, payload.isError);
        else if (key == "exit_code") ok = readInt(field.value, payload.exitCode);
        else if (key == "changes") ok = readChanges(field.value, payload.changes);
        if (!ok) return false;
    }
    return true;
}

bool decodeCodexLine(object fields, TranscriptCodexLine& line) {
    for (auto field : fields) {
        const std::string_view key = field.key;
        bool ok = true;
        if (key == "type") ok = readText(field.value, line.type);
        else if (key == "timestamp") ok = readText(field.value, line.timestamp);
        else if (key == "payload") ok = readRecord(field.value, line.payload, decodeCodexPayload);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

struct TranscriptLineDecoder::Parser {
    simdjson::dom::parser parser;

    // The top-level object of a line, or nothing when the line is not JSON or not an object.
    std::optional<object> topObject(std::string_view line, bool padded) {
        element root;
        if (parser.parse(line.data(), line.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
        if (root.type() != element_type::OBJECT) return std::nullopt;
        return root.get_object().value_unsafe();
    }
};

TranscriptLineDecoder::TranscriptLineDecoder() : parser_(std::make_unique<Parser>()) {}
TranscriptLineDecoder::~TranscriptLineDecoder() = default;

std::size_t TranscriptLineDecoder::capacity() const { return parser_->parser.capacity(); }

std::optional<TranscriptClaudeLine> TranscriptLineDecoder::claudeLine(std::string_view text, bool padded) {
    auto fields = parser_->topObject(text, padded);
    TranscriptClaudeLine line;
    if (!fields || !decodeClaudeUsageLine(*fields, line)) return std::nullopt;
    return line;
}

std::optional<TranscriptClaudeActivityLine> TranscriptLineDecoder::claudeActivityLine(std::string_view text, bool padded) {
    auto fields = parser_->topObject(text, padded);
    TranscriptClaudeActivityLine line;
    if (!fields || !decodeClaudeUsageLine(*fields, line)) return std::nullopt;
    element value;
    if ((*fields)["message"].get(value) == simdjson::SUCCESS && value.type() == element_type::OBJECT)
        line.content = lenientBlocks(value.get_object().value_unsafe());
    if ((*fields)["toolUseResult"].get(value) == simdjson::SUCCESS) line.toolUseResult = lenientToolUseResult(value);
    return line;
}

std::optional<TranscriptCodexLine> TranscriptLineDecoder::codexLine(std::string_view text, bool padded) {
    auto fields = parser_->topObject(text, padded);
    TranscriptCodexLine line;
    if (!fields || !decodeCodexLine(*fields, line)) return std::nullopt;
    return line;
}

}  // namespace tamzil::transcripts
