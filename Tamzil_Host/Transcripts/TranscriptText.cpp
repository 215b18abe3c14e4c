// Trimming, lower-casing and ordering of transcript texts with ICU.
#include "Tamzil_Host/Transcripts/TranscriptText.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tamzil::transcripts {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string composed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace

std::string_view trimmedText(std::string_view text) { return platform::UnicodeText::trimWhitespaceAndNewlines(text); }

std::string lowercasedText(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

int compareComposed(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    const std::string ca = composed(a), cb = composed(b);
    // UTF-8 byte order is the order of the scalar values.
    return ca.compare(cb) < 0 ? -1 : (ca == cb ? 0 : 1);
}

}  // namespace tamzil::transcripts
