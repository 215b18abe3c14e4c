// Window validation and day boundaries with ICU's Gregorian calendar and time-zone database.
#include "Tamzil_Host/Transcripts/TranscriptUsageWindow.hpp"

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace tamzil::transcripts {
namespace {

std::unique_ptr<icu::TimeZone> makeZone(const std::string& identifier) {
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
}

std::unique_ptr<icu::Calendar> makeCalendar(const std::string& timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(makeZone(timeZone).release(), status);
    if (U_FAILURE(status)) return nullptr;
    // A local midnight that a clock change skips resolves to the first instant that exists.
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    return calendar;
}

std::int64_t toMs(UDate date) { return static_cast<std::int64_t>(date); }

}  // namespace

std::int64_t wallClockNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::size_t> TranscriptUsageWindow::dayIndex(std::int64_t instantMs) const {
    if (dayBoundaries.empty() || instantMs < dayBoundaries.front().startMs || instantMs >= dayBoundaries.back().endMs)
        return std::nullopt;
    auto after = std::upper_bound(dayBoundaries.begin(), dayBoundaries.end(), instantMs,
                                  [](std::int64_t instant, const TranscriptUsageDayBoundary& day) { return instant < day.startMs; });
    return static_cast<std::size_t>(after - dayBoundaries.begin()) - 1;
}

std::optional<std::int64_t> parseDay(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    format.setLenient(false);
    format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // ICU's strict parse still takes a sign or too few digits; the places must hold digits.
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[static_cast<std::size_t>(i)] < '0' || text[static_cast<std::size_t>(i)] > '9') return std::nullopt;
    icu::ParsePosition position(0);
    const UDate date = format.parse(unicode, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length()) return std::nullopt;
    return toMs(date);
}

std::string formatDay(std::int64_t instantMs, const std::string& timeZone) {
    auto calendar = makeCalendar(timeZone);
    int year = 0, month = 0, day = 0;
    if (calendar) {
        UErrorCode status = U_ZERO_ERROR;
        calendar->setTime(static_cast<UDate>(instantMs), status);
        if (U_SUCCESS(status)) {
            year = calendar->get(UCAL_YEAR, status);
            if (calendar->get(UCAL_ERA, status) == icu::GregorianCalendar::BC) year = 1 - year;
            month = calendar->get(UCAL_MONTH, status) + 1;
            day = calendar->get(UCAL_DATE, status);
            if (U_FAILURE(status)) year = month = day = 0;
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::vector<TranscriptUsageDayBoundary> makeDayBoundaries(std::string_view sinceDay, int dayCount, const std::string& timeZone) {
    std::vector<int> parts;
    std::size_t start = 0;
    while (start <= sinceDay.size()) {
        const std::size_t end = std::min(sinceDay.find('-', start), sinceDay.size());
        const std::string piece(sinceDay.substr(start, end - start));
        if (!piece.empty()) {
            try {
                std::size_t used = 0;
                const int value = std::stoi(piece, &used);
                if (used == piece.size()) parts.push_back(value);
            } catch (const std::exception&) {
                // not an integer: dropped
            }
        }
        start = end + 1;
    }
    if (parts.size() != 3) return {};
    auto calendar = makeCalendar(timeZone);
    if (!calendar) return {};
    calendar->clear();
    calendar->set(parts[0], parts[1] - 1, parts[2], 0, 0, 0);
    UErrorCode status = U_ZERO_ERROR;
    const UDate first = calendar->getTime(status);
    if (U_FAILURE(status)) return {};

    std::vector<TranscriptUsageDayBoundary> days;
    days.reserve(static_cast<std::size_t>(std::max(dayCount, 0)));
    for (int i = 0; i < dayCount; ++i) {
        status = U_ZERO_ERROR;
        calendar->setTime(first, status);
        calendar->add(UCAL_DATE, i, status);
        const UDate dayStart = calendar->getTime(status);
        calendar->add(UCAL_DATE, 1, status);
        const UDate dayEnd = calendar->getTime(status);
        if (U_FAILURE(status)) continue;
        days.push_back({formatDay(toMs(dayStart), timeZone), toMs(dayStart), toMs(dayEnd)});
    }
    return days;
}

bool knownTimeZone(std::string_view identifier, std::string* canonical) {
    if (identifier.empty()) return false;
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    icu::UnicodeString zoneId;
    zone->getID(zoneId);
    // ICU answers an unknown name with the "Etc/Unknown" zone.
    if (zoneId == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return false;
    if (canonical) {
        canonical->clear();
        zoneId.toUTF8String(*canonical);
    }
    return true;
}

std::string systemTimeZoneIdentifier() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string text;
    id.toUTF8String(text);
    return text;
}

void loadSystemTimeZone() {
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
}

TranscriptUsageWindow validateWindow(const std::string& sinceDay, const std::string& untilDay, const std::string& timeZone,
                                     std::int64_t nowMs) {
    const auto since = parseDay(sinceDay);
    if (!since) throw TranscriptUsageValidationError("since_day must be a valid YYYY-MM-DD calendar day");
    const auto until = parseDay(untilDay);
    if (!until) throw TranscriptUsageValidationError("until_day must be a valid YYYY-MM-DD calendar day");
    if (untilDay < sinceDay) throw TranscriptUsageValidationError("since_day must not be after until_day");
    std::string zone;
    if (!knownTimeZone(timeZone, &zone)) throw TranscriptUsageValidationError("time_zone must be a valid IANA identifier");
    const std::int64_t dayCount = (*until - *since) / 1000 / 86400 + 1;
    if (dayCount > maxWindowDays) throw TranscriptUsageValidationError("date range is limited to 366 inclusive days");
    if (formatDay(nowMs, zone) < untilDay) throw TranscriptUsageValidationError("until_day must not be in the future");
    return {sinceDay, untilDay, zone, makeDayBoundaries(sinceDay, static_cast<int>(dayCount), zone)};
}

TranscriptUsageWindow validateWindow(const std::string& sinceDay, const std::string& untilDay, const std::string& timeZone) {
    return validateWindow(sinceDay, untilDay, timeZone, wallClockNowMs());
}

}  // namespace tamzil::transcripts
