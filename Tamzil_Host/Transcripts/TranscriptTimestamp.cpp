// The byte scanner for transcript timestamps, with ICU's ISO 8601 parsing behind it.
#include "Tamzil_Host/Transcripts/TranscriptTimestamp.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <vector>

namespace tamzil::transcripts {
namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int twoDigits(std::string_view b, std::size_t at) { return (b[at] - '0') * 10 + (b[at + 1] - '0'); }

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    switch (month) {
        case 4: case 6: case 9: case 11: return 30;
        case 2: return isLeapYear(year) ? 29 : 28;
        default: return 31;
    }
}

std::int64_t daysSinceEpoch(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = y / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parseTimestampMs(std::string_view b) {
    const std::size_t n = b.size();
    if (n < 20 || b[4] != '-' || b[7] != '-' || b[10] != 'T' || b[13] != ':' || b[16] != ':') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (!isDigit(static_cast<unsigned char>(b[i]))) return std::nullopt;
    const int year = twoDigits(b, 0) * 100 + twoDigits(b, 2);
    const int month = twoDigits(b, 5), day = twoDigits(b, 8);
    const int hour = twoDigits(b, 11), minute = twoDigits(b, 14), second = twoDigits(b, 17);
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

    std::int64_t fractionMs = 0;
    std::size_t zone = 19;
    if (b[19] == '.') {
        std::size_t i = 20;
        if (i >= n || !isDigit(static_cast<unsigned char>(b[i]))) return std::nullopt;
        int digits = 0;
        while (i < n && isDigit(static_cast<unsigned char>(b[i]))) {
            if (digits < 3) fractionMs = fractionMs * 10 + (b[i] - '0');
            ++digits;
            ++i;
        }
        for (int d = digits; d < 3; ++d) fractionMs *= 10;
        if (i >= n) return std::nullopt;
        zone = i;
    }

    std::int64_t offsetSeconds = 0;
    const std::size_t left = n - zone;
    if (left == 1 && b[zone] == 'Z') {
        offsetSeconds = 0;
    } else if (left == 6 && (b[zone] == '+' || b[zone] == '-') && isDigit(static_cast<unsigned char>(b[zone + 1])) &&
               isDigit(static_cast<unsigned char>(b[zone + 2])) && b[zone + 3] == ':' &&
               isDigit(static_cast<unsigned char>(b[zone + 4])) && isDigit(static_cast<unsigned char>(b[zone + 5]))) {
        const int oh = twoDigits(b, zone + 1), om = twoDigits(b, zone + 4);
        if (oh > 23 || om > 59) return std::nullopt;
        offsetSeconds = (b[zone] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }

    const std::int64_t days = daysSinceEpoch(year, month, day);
    return (days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds) * 1000 + fractionMs;
}

// Internet date-time (RFC 3339) with a colon in the zone; ICU's "XXX" also reads "Z".
struct TranscriptIsoDateParser::Formats {
    std::vector<std::unique_ptr<icu::SimpleDateFormat>> formats;
};

TranscriptIsoDateParser::TranscriptIsoDateParser(bool fractionalSeconds) : fractional_(fractionalSeconds) {}
TranscriptIsoDateParser::~TranscriptIsoDateParser() = default;

std::optional<double> TranscriptIsoDateParser::secondsSinceEpoch(std::string_view text) {
    if (!formats_) {
        formats_ = std::make_unique<Formats>();
        const char* pattern = fractional_ ? "yyyy-MM-dd'T'HH:mm:ss.SSSXXX" : "yyyy-MM-dd'T'HH:mm:ssXXX";
        UErrorCode status = U_ZERO_ERROR;
        auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"), status);
        if (U_SUCCESS(status)) {
            format->setLenient(false);
            format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
            formats_->formats.push_back(std::move(format));
        }
    }
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (auto& format : formats_->formats) {
        icu::ParsePosition position(0);
        const UDate date = format->parse(unicode, position);
        if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length()) continue;
        return date / 1000.0;
    }
    return std::nullopt;
}

std::optional<std::int64_t> parseTranscriptTimestamp(std::string_view text, TranscriptIsoDateParser& fractionalParser,
                                                     TranscriptIsoDateParser& plainParser) {
    if (auto fast = parseTimestampMs(text)) return fast;
    std::optional<double> seconds = fractionalParser.secondsSinceEpoch(text);
    if (!seconds) seconds = plainParser.secondsSinceEpoch(text);
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    const double ms = std::trunc(*seconds * 1000.0);
    if (ms >= 9.2e18 || ms <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

}  // namespace tamzil::transcripts
