// Transcript "timestamp" texts to milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tamzil::transcripts {

// The usual internet date-time form read by a byte scanner; nullopt for anything else.
std::optional<std::int64_t> parseTimestampMs(std::string_view bytes);

// One platform ISO 8601 parser (ICU), with or without fractional seconds. Not
// safe to share between threads: each file parse makes its own.
class TranscriptIsoDateParser {
public:
    explicit TranscriptIsoDateParser(bool fractionalSeconds);
    ~TranscriptIsoDateParser();
    TranscriptIsoDateParser(const TranscriptIsoDateParser&) = delete;
    TranscriptIsoDateParser& operator=(const TranscriptIsoDateParser&) = delete;

    // Seconds since the epoch as the platform reads the whole text, or nullopt.
    std::optional<double> secondsSinceEpoch(std::string_view text);

private:
    struct Formats;
    bool fractional_;
    std::unique_ptr<Formats> formats_;  // made on first use: most files never need it
};

// The fast path, then the fractional parser, then the plain one.
std::optional<std::int64_t> parseTranscriptTimestamp(std::string_view text, TranscriptIsoDateParser& fractionalParser,
                                                     TranscriptIsoDateParser& plainParser);

}  // namespace tamzil::transcripts
