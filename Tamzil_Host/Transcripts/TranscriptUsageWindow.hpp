// The validated window of a usage request: calendar days in an IANA time zone with their first and last instants.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::transcripts {

struct TranscriptUsageDayBoundary {
    std::string day;           // "YYYY-MM-DD" in the window's zone
    std::int64_t startMs = 0;  // first instant of the day
    std::int64_t endMs = 0;    // first instant of the next day

    friend bool operator==(const TranscriptUsageDayBoundary&, const TranscriptUsageDayBoundary&) = default;
};

class TranscriptUsageValidationError : public std::runtime_error {
public:
    explicit TranscriptUsageValidationError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

struct TranscriptUsageWindow {
    std::string sinceDay;
    std::string untilDay;
    std::string timeZone;  // the zone's canonical identifier as ICU reports it
    std::vector<TranscriptUsageDayBoundary> dayBoundaries;

    // The index of the day holding the instant, or nullopt outside the window.
    std::optional<std::size_t> dayIndex(std::int64_t instantMs) const;
};

inline constexpr int maxWindowDays = 366;

// Milliseconds of 00:00:00 UTC of a strict "YYYY-MM-DD" day.
std::optional<std::int64_t> parseDay(std::string_view text);
// The calendar day of an instant in a zone.
std::string formatDay(std::int64_t instantMs, const std::string& timeZone);
std::vector<TranscriptUsageDayBoundary> makeDayBoundaries(std::string_view sinceDay, int dayCount, const std::string& timeZone);
// True when ICU knows the identifier; canonical receives the zone's own identifier.
bool knownTimeZone(std::string_view identifier, std::string* canonical = nullptr);
// The system's current zone identifier.
std::string systemTimeZoneIdentifier();
// Reads the system's time zone (the links under /etc) for the process, once: ICU keeps it, so a
// later day parse or window check, which asks for it, touches no disk. For a thread that may wait on one.
void loadSystemTimeZone();

// Throws TranscriptUsageValidationError with one of the six fixed messages.
TranscriptUsageWindow validateWindow(const std::string& sinceDay, const std::string& untilDay, const std::string& timeZone,
                                     std::int64_t nowMs);
TranscriptUsageWindow validateWindow(const std::string& sinceDay, const std::string& untilDay, const std::string& timeZone);

std::int64_t wallClockNowMs();

}  // namespace tamzil::transcripts
