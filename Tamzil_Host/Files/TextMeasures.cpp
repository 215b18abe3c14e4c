// Line and grapheme counts; graphemes come from ICU's character break iterator.
#include "Tamzil_Host/Files/TextMeasures.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace tamzil::files {

namespace {

[[noreturn]] void throwGraphemeFailure(UErrorCode status) {
    throw std::runtime_error(std::string("grapheme count failed: ") + u_errorName(status));
}

// One character break iterator, reused for every piece of text it counts.
class GraphemeBreaks {
public:
    GraphemeBreaks() {
        UErrorCode status = U_ZERO_ERROR;
        breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !breaks_) throwGraphemeFailure(status);
    }

    std::int64_t count(std::string_view utf8) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(text_, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
        if (U_FAILURE(status) || !text_) throwGraphemeFailure(status);
        breaks_->setText(text_, status);
        if (U_FAILURE(status)) throwGraphemeFailure(status);
        std::int64_t clusters = 0;
        breaks_->first();
        while (breaks_->next() != icu::BreakIterator::DONE) ++clusters;
        return clusters;
    }

    ~GraphemeBreaks() {
        if (text_) utext_close(text_);
    }
    GraphemeBreaks(const GraphemeBreaks&) = delete;
    GraphemeBreaks& operator=(const GraphemeBreaks&) = delete;

private:
    std::unique_ptr<icu::BreakIterator> breaks_;
    UText* text_ = nullptr;
};

// Sixteen bytes as one vector (SSE2 on x86-64).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Lanes64 = std::uint64_t __attribute__((vector_size(16)));

// The sum of the eight bytes of a word.
std::uint64_t sumOfBytes(std::uint64_t word) {
    word = (word & 0x00FF00FF00FF00FFULL) + ((word >> 8) & 0x00FF00FF00FF00FFULL);
    word = (word & 0x0000FFFF0000FFFFULL) + ((word >> 16) & 0x0000FFFF0000FFFFULL);
    return (word & 0xFFFFFFFFULL) + (word >> 32);
}

std::uint64_t sumOfBytes(Bytes16 bytes) {
    const auto lanes = reinterpret_cast<Lanes64>(bytes);
    return sumOfBytes(lanes[0]) + sumOfBytes(lanes[1]);
}

// An ASCII stretch: where it ends (the first byte of 0x80 or more, or the end of the
// text), its line feeds and the CR LF pairs wholly inside it.
struct AsciiRun {
    std::size_t end = 0;
    std::int64_t lineFeeds = 0;
    std::int64_t crLfPairs = 0;
};

AsciiRun scanAscii(std::string_view text, std::size_t from) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    AsciiRun run;
    std::size_t at = from;
    // Per-byte tallies of up to 255 blocks, then added up.
    while (at + 17 <= size) {
        Bytes16 feeds{};
        Bytes16 pairs{};
        int blocks = 0;
        for (; blocks < 255 && at + 17 <= size; ++blocks, at += 16) {
            Bytes16 block;
            Bytes16 next;
            std::memcpy(&block, bytes + at, 16);
            const auto high = reinterpret_cast<Lanes64>(block & 0x80);
            if ((high[0] | high[1]) != 0) break;
            std::memcpy(&next, bytes + at + 1, 16);
            const auto isFeed = reinterpret_cast<Bytes16>(block == '\n');
            feeds -= isFeed;
            pairs -= reinterpret_cast<Bytes16>(block == '\r') & reinterpret_cast<Bytes16>(next == '\n');
        }
        run.lineFeeds += static_cast<std::int64_t>(sumOfBytes(feeds));
        run.crLfPairs += static_cast<std::int64_t>(sumOfBytes(pairs));
        if (blocks < 255) break;
    }
    // The blocks counted the pair that begins in their last byte, so the tail starts afresh.
    bool afterCr = false;
    for (; at < size && bytes[at] < 0x80; ++at) {
        if (bytes[at] == '\n') {
            ++run.lineFeeds;
            if (afterCr) ++run.crLfPairs;
        }
        afterCr = bytes[at] == '\r';
    }
    run.end = at;
    return run;
}

// A stretch that holds non-ASCII bytes, bounded by cluster boundaries on both sides.
struct MixedRun {
    bool valid = true;
    std::size_t end = 0;
    std::int64_t lineFeeds = 0;
};

// From `from` (a cluster boundary), decodes until the first boundary between two
// ASCII bytes after the non-ASCII ones; the ASCII byte after them stays inside, as a
// prepended mark joins it.
MixedRun scanMixed(std::string_view text, std::size_t from) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::int64_t>(text.size());
    MixedRun run;
    std::int64_t at = static_cast<std::int64_t>(from);
    bool sawNonAscii = false;
    while (at < size) {
        const std::uint8_t byte = bytes[at];
        if (byte >= 0x80) {
            UChar32 codePoint = 0;
            U8_NEXT(bytes, at, size, codePoint);
            if (codePoint < 0) return {false, 0, 0};
            sawNonAscii = true;
            continue;
        }
        if (byte == '\n') ++run.lineFeeds;
        ++at;
        if (!sawNonAscii || at >= size || bytes[at] >= 0x80) continue;
        if (byte == '\r' && bytes[at] == '\n') continue;
        break;
    }
    run.end = static_cast<std::size_t>(at);
    return run;
}

}  // namespace

std::int64_t snapshotLineCount(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = std::count(text.begin(), text.end(), '\n');
    return feeds + 1 - (text.back() == '\n' ? 1 : 0);
}

std::int64_t editLineCount(std::string_view text) {
    if (text.empty()) return 0;
    return std::count(text.begin(), text.end(), '\n') + 1;
}

std::int64_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    // Plain ASCII without carriage returns has one cluster per byte.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c > 0 && c != '\r'; }))
        return static_cast<std::int64_t>(utf8.size());
    return GraphemeBreaks().count(utf8);
}

TextFacts measureText(std::string_view bytes) {
    TextFacts facts;
    std::unique_ptr<GraphemeBreaks> breaks;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const AsciiRun ascii = scanAscii(bytes, at);
        facts.lineFeeds += ascii.lineFeeds;
        if (ascii.end == bytes.size()) {
            facts.graphemes += static_cast<std::int64_t>(ascii.end - at) - ascii.crLfPairs;
            break;
        }
        // The ASCII byte before the first other one may carry its marks (and a CR LF stays whole).
        std::size_t mixedStart = ascii.end;
        std::int64_t pairs = ascii.crLfPairs;
        if (mixedStart > at) {
            --mixedStart;
            if (mixedStart > at && bytes[mixedStart] == '\n' && bytes[mixedStart - 1] == '\r') {
                --mixedStart;
                --pairs;
            }
        }
        facts.graphemes += static_cast<std::int64_t>(mixedStart - at) - pairs;
        facts.lineFeeds -= std::count(bytes.begin() + static_cast<std::ptrdiff_t>(mixedStart),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(ascii.end), '\n');
        const MixedRun mixed = scanMixed(bytes, mixedStart);
        if (!mixed.valid) return {};
        facts.lineFeeds += mixed.lineFeeds;
        if (!breaks) breaks = std::make_unique<GraphemeBreaks>();
        facts.graphemes += breaks->count(bytes.substr(mixedStart, mixed.end - mixedStart));
        at = mixed.end;
    }
    facts.validUtf8 = true;
    return facts;
}

std::int32_t clampToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace tamzil::files
