// BinaryPropertyListKeys: the trailer, the offset table and the top dictionary's key and value strings of a bplist00 list, bounds-checked.
#include "Tamzil_Host/AppBuilds/BinaryPropertyListKeys.hpp"

#include <cstddef>
#include <cstdint>

namespace tamzil::host {

namespace {

constexpr std::string_view bplistMagic = "bplist00";
constexpr std::size_t bplistTrailerSize = 32;

// A big-endian unsigned integer of 1 to 8 bytes at `at`; nullopt past the end.
std::optional<std::uint64_t> bplistUnsigned(std::string_view bytes, std::uint64_t at, std::size_t width) {
    if (width == 0 || width > 8 || at > bytes.size() || bytes.size() - at < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// An object's type nibble and count, and where its contents begin: a count of 15 is followed by an integer object.
struct BplistMarker {
    unsigned type = 0;
    std::uint64_t count = 0;
    std::uint64_t contents = 0;
};

std::optional<BplistMarker> bplistMarker(std::string_view bytes, std::uint64_t at) {
    if (at >= bytes.size()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes[at]);
    BplistMarker read{static_cast<unsigned>(marker >> 4u), static_cast<unsigned>(marker & 0x0Fu), at + 1};
    if (read.count != 0x0F) return read;
    if (read.contents >= bytes.size()) return std::nullopt;
    const auto sizeMarker = static_cast<unsigned char>(bytes[read.contents]);
    if ((sizeMarker >> 4u) != 0x1) return std::nullopt;
    const std::size_t width = std::size_t{1} << (sizeMarker & 0x0Fu);
    const auto count = bplistUnsigned(bytes, read.contents + 1, width);
    if (!count) return std::nullopt;
    read.count = *count;
    read.contents += 1 + width;
    return read;
}

// Whether the string object at `at` (ASCII bytes or UTF-16 units) holds a NUL; nullopt for another object or one past the end.
std::optional<bool> bplistStringHoldsNul(std::string_view bytes, std::uint64_t at) {
    const auto marker = bplistMarker(bytes, at);
    if (!marker || (marker->type != 0x5 && marker->type != 0x6)) return std::nullopt;
    const std::uint64_t unit = marker->type == 0x5 ? 1 : 2;
    if (marker->contents > bytes.size() || marker->count > (bytes.size() - marker->contents) / unit) return std::nullopt;
    const std::string_view contents = bytes.substr(marker->contents, marker->count * unit);
    if (unit == 1) return contents.find('\0') != std::string_view::npos;
    for (std::size_t i = 0; i < contents.size(); i += 2)
        if (contents[i] == '\0' && contents[i + 1] == '\0') return true;
    return false;
}

}  // namespace

std::optional<std::vector<BinaryPropertyListKeys::EntryNuls>> BinaryPropertyListKeys::entriesHoldingNul(std::string_view list) {
    if (list.size() < bplistMagic.size() + bplistTrailerSize || !list.starts_with(bplistMagic)) return std::nullopt;
    const std::uint64_t trailer = list.size() - bplistTrailerSize;
    const std::size_t offsetSize = static_cast<unsigned char>(list[trailer + 6]);
    const std::size_t referenceSize = static_cast<unsigned char>(list[trailer + 7]);
    const auto objects = bplistUnsigned(list, trailer + 8, 8);
    const auto top = bplistUnsigned(list, trailer + 16, 8);
    const auto table = bplistUnsigned(list, trailer + 24, 8);
    if (!objects || !top || !table || *top >= *objects || *table > trailer) return std::nullopt;
    if (offsetSize == 0 || offsetSize > 8 || *objects > (trailer - *table) / offsetSize) return std::nullopt;
    const auto offsetOf = [&](std::uint64_t object) -> std::optional<std::uint64_t> {
        if (object >= *objects) return std::nullopt;
        const auto offset = bplistUnsigned(list, *table + object * offsetSize, offsetSize);
        if (!offset || *offset >= trailer) return std::nullopt;
        return offset;
    };
    const auto topOffset = offsetOf(*top);
    if (!topOffset) return std::nullopt;
    const auto dictionary = bplistMarker(list, *topOffset);
    if (!dictionary || dictionary->type != 0xD || referenceSize == 0 || referenceSize > 8) return std::nullopt;
    // The key references, then as many value references, lie inside the objects' bytes.
    if (dictionary->contents > trailer || dictionary->count > (trailer - dictionary->contents) / (2 * referenceSize)) return std::nullopt;
    const std::uint64_t values = dictionary->contents + dictionary->count * referenceSize;
    std::vector<EntryNuls> holdsNul;
    holdsNul.reserve(static_cast<std::size_t>(dictionary->count));
    for (std::uint64_t entry = 0; entry < dictionary->count; ++entry) {
        const auto key = bplistUnsigned(list, dictionary->contents + entry * referenceSize, referenceSize);
        const auto keyOffset = key ? offsetOf(*key) : std::nullopt;
        const auto keyNul = keyOffset ? bplistStringHoldsNul(list, *keyOffset) : std::nullopt;
        const auto value = bplistUnsigned(list, values + entry * referenceSize, referenceSize);
        const auto valueOffset = value ? offsetOf(*value) : std::nullopt;
        if (!keyNul || !valueOffset) return std::nullopt;
        holdsNul.push_back({*keyNul, bplistStringHoldsNul(list, *valueOffset).value_or(false)});
    }
    return holdsNul;
}

}  // namespace tamzil::host
