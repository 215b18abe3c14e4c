// PropertyListNesting: one forward scan of an XML list as libplist reads it, and a walk of a binary list's object references.
#include "Tamzil_Host/AppBuilds/PropertyListNesting.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamzil::host {

namespace {

constexpr std::string_view plistBinaryMagic = "bplist00";
constexpr std::size_t plistTrailerSize = 32;
constexpr std::size_t plistNowhere = std::string_view::npos;
// What ends a tag's name for libplist.
constexpr std::string_view plistTagNameEnds = " \r\n\t<>";

// One forward pass over an XML list that draws the bounds of tags, comments, processing
// instructions and document types where libplist 2.2 draws them: a '>' or "?>" inside
// double quotes ends neither a tag nor an instruction, and a comment's "-->" is searched
// from past its "<!--". Where libplist would stop reading, the scan refuses the list, so
// a closing tag it counts is one libplist reads as one. Each search goes on from where the
// last one ended: every byte is examined at most twice (once more inside skipped text).
class PlistXmlScan {
public:
    PlistXmlScan(std::string_view text, std::size_t maxDepth) : text_(text), maxDepth_(maxDepth) {}

    bool within() {
        for (std::size_t at = 0;;) {
            const std::size_t open = counted(at, text_.find('<', at));
            if (open == plistNowhere) return true;
            const auto next = readMarkup(open);
            if (!next) return false;
            at = *next;
        }
    }

    std::size_t examined() const { return examined_; }

private:
    // Reads the markup that opens at `open`: where the scan goes on, or nullopt to refuse.
    std::optional<std::size_t> readMarkup(std::size_t open) {
        const std::string_view rest = text_.substr(open);
        // libplist looks for "?>" from the '?' on, so "<?>" is a whole instruction.
        if (rest.starts_with("<?")) return skipped(open + 2, findOutsideQuotes("?>", open + 1), 2);
        if (rest.starts_with("<!--")) return skipped(open + 4, find("-->", open + 4), 3);
        if (rest.starts_with("<![CDATA[")) return skipped(open + 9, find("]]>", open + 9), 3);
        if (rest.starts_with("<!DOCTYPE")) {
            // An internal subset ("[ … ]>") is refused: an Info.plist never has one.
            const std::size_t end = findFirstOutsideQuotes("\"[>", open + 9);
            if (end == plistNowhere || text_[end] == '[') return std::nullopt;
            return skipped(open + 9, end, 1);
        }
        if (rest.starts_with("<!")) return std::nullopt;
        return readTag(open);
    }

    // An opening or closing tag: its name runs to a blank, '<' or '>', and it ends at the
    // first '>' outside double quotes; a '/' just before that '>' makes it empty.
    std::optional<std::size_t> readTag(std::size_t open) {
        const std::size_t nameEnd = counted(open + 1, text_.find_first_of(plistTagNameEnds, open + 1));
        if (nameEnd == plistNowhere) return std::nullopt;
        const std::size_t close = text_[nameEnd] == '>' ? nameEnd : findFirstOutsideQuotes("\"<>", nameEnd);
        if (close == plistNowhere || text_[close] != '>') return std::nullopt;
        std::string_view name = text_.substr(open + 1, nameEnd - open - 1);
        const bool empty = text_[close - 1] == '/';
        if (empty && nameEnd == close) name.remove_suffix(1);
        if (!countStrayOpens(nameEnd, close)) return std::nullopt;
        if (name == "/array" || name == "/dict") {
            if (depth_ > 0) --depth_;
        } else if (!empty && (name == "array" || name == "dict") && ++depth_ > maxDepth_) {
            return std::nullopt;
        }
        return close + 1;
    }

    // Text that libplist passes over, from `from` to its terminator at `end`.
    std::optional<std::size_t> skipped(std::size_t from, std::size_t end, std::size_t terminatorSize) {
        if (end == plistNowhere || !countStrayOpens(from, end)) return std::nullopt;
        return end + terminatorSize;
    }

    // Opening tags inside skipped text count too, in case a parser draws its bounds
    // otherwise, so the depth found is never below the one libplist builds.
    bool countStrayOpens(std::size_t from, std::size_t end) {
        if (from >= end) return true;
        const std::string_view region = text_.substr(from, end - from);
        examined_ += region.size();
        for (std::size_t at = region.find('<'); at != plistNowhere; at = region.find('<', at + 1)) {
            const std::size_t name = from + at + 1;
            if (!containerNameAt(name)) continue;
            if (++depth_ > maxDepth_) return false;
        }
        return true;
    }

    bool containerNameAt(std::size_t at) const {
        for (const std::string_view name : {std::string_view("array"), std::string_view("dict")}) {
            const std::size_t after = at + name.size();
            if (text_.substr(at, name.size()) == name && after < text_.size() &&
                plistTagNameEnds.find(text_[after]) != plistNowhere)
                return true;
        }
        return false;
    }

    std::size_t find(std::string_view terminator, std::size_t from) {
        return counted(from, text_.find(terminator, from));
    }

    // The first of `stops` (whose first character is '"') outside double-quoted text.
    std::size_t findFirstOutsideQuotes(std::string_view stops, std::size_t from) {
        std::size_t at = from;
        while (true) {
            const std::size_t hit = text_.find_first_of(stops, at);
            if (hit == plistNowhere || text_[hit] != '"') return counted(from, hit);
            const std::size_t quoteEnd = text_.find('"', hit + 1);
            if (quoteEnd == plistNowhere) return counted(from, plistNowhere);
            at = quoteEnd + 1;
        }
    }

    // The first `terminator` outside double-quoted text.
    std::size_t findOutsideQuotes(std::string_view terminator, std::size_t from) {
        const char stops[] = {'"', terminator.front(), '\0'};
        std::size_t at = from;
        while (true) {
            const std::size_t hit = text_.find_first_of(stops, at);
            if (hit == plistNowhere) return counted(from, plistNowhere);
            if (text_[hit] != '"') {
                if (text_.substr(hit).starts_with(terminator)) return counted(from, hit);
                at = hit + 1;
                continue;
            }
            const std::size_t quoteEnd = text_.find('"', hit + 1);
            if (quoteEnd == plistNowhere) return counted(from, plistNowhere);
            at = quoteEnd + 1;
        }
    }

    // Adds the bytes a search from `from` passed over to reach `found`.
    std::size_t counted(std::size_t from, std::size_t found) {
        const std::size_t reached = std::min(found == plistNowhere ? text_.size() : found + 1, text_.size());
        if (reached > from) examined_ += reached - from;
        return found;
    }

    std::string_view text_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    std::size_t examined_ = 0;
};

// The object table of a binary list, read only as far as the walk needs it.
class BinaryPlistObjects {
public:
    // Where a container's references (the keys, then the values, of a dictionary) lie.
    struct References {
        std::size_t at = 0;
        std::size_t count = 0;
    };

    static std::optional<BinaryPlistObjects> open(std::string_view bytes) {
        if (bytes.size() < plistBinaryMagic.size() + plistTrailerSize) return std::nullopt;
        BinaryPlistObjects objects;
        objects.bytes_ = bytes;
        objects.end_ = bytes.size() - plistTrailerSize;
        const std::size_t trailer = objects.end_;
        objects.offsetSize_ = static_cast<unsigned char>(bytes[trailer + 6]);
        objects.refSize_ = static_cast<unsigned char>(bytes[trailer + 7]);
        const auto count = objects.number(trailer + 8, 8);
        const auto top = objects.number(trailer + 16, 8);
        const auto table = objects.number(trailer + 24, 8);
        if (objects.offsetSize_ < 1 || objects.offsetSize_ > 8 || objects.refSize_ < 1 || objects.refSize_ > 8) return std::nullopt;
        if (!count || !top || !table || *count == 0 || *top >= *count || *table > objects.end_) return std::nullopt;
        if (*count > (objects.end_ - *table) / objects.offsetSize_) return std::nullopt;
        objects.count_ = static_cast<std::size_t>(*count);
        objects.top_ = static_cast<std::size_t>(*top);
        objects.table_ = static_cast<std::size_t>(*table);
        return objects;
    }

    std::size_t count() const { return count_; }
    std::size_t top() const { return top_; }
    // How many references the bytes before the trailer hold side by side: the containers
    // of a list whose containers do not share their references hold no more.
    std::size_t referenceRoom() const { return end_ / refSize_; }

    // The references of a container; none for other objects; nullopt when the object
    // cannot be read or its references run past the objects.
    std::optional<References> references(std::size_t index) const {
        const auto offset = number(table_ + index * offsetSize_, offsetSize_);
        if (!offset || *offset >= end_) return std::nullopt;
        const auto marker = static_cast<unsigned char>(bytes_[*offset]);
        const unsigned type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) return References{};
        std::uint64_t entries = marker & 0x0F;
        std::size_t at = *offset + 1;
        if (entries == 0x0F) {
            if (at >= end_ || (static_cast<unsigned char>(bytes_[at]) >> 4) != 0x1) return std::nullopt;
            const unsigned width = 1u << (static_cast<unsigned char>(bytes_[at]) & 0x0F);
            const auto extended = width <= 8 ? number(at + 1, width) : std::nullopt;
            if (!extended) return std::nullopt;
            entries = *extended;
            at += 1 + width;
        }
        const std::uint64_t total = type == 0xD ? entries * 2 : entries;
        if (entries > end_ || total > (end_ - std::min(at, end_)) / refSize_) return std::nullopt;
        return References{at, static_cast<std::size_t>(total)};
    }

    // The object that a container's reference `i` names; nullopt when it is past the objects.
    std::optional<std::size_t> referenced(const References& references, std::size_t i) const {
        const auto ref = number(references.at + i * refSize_, refSize_);
        if (!ref || *ref >= count_) return std::nullopt;
        return static_cast<std::size_t>(*ref);
    }

    bool isContainer(std::size_t index) const {
        const auto offset = number(table_ + index * offsetSize_, offsetSize_);
        if (!offset || *offset >= end_) return false;
        const unsigned type = static_cast<unsigned char>(bytes_[*offset]) >> 4;
        return type == 0xA || type == 0xC || type == 0xD;
    }

private:
    // A big-endian number of `width` bytes at `at`, inside the bytes before the trailer
    // (the trailer's own fields may be read too).
    std::optional<std::uint64_t> number(std::size_t at, std::size_t width) const {
        if (at > bytes_.size() || width > bytes_.size() - at) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[at + i]);
        return value;
    }

    std::string_view bytes_;
    std::size_t end_ = 0;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::size_t count_ = 0;
    std::size_t top_ = 0;
    std::size_t table_ = 0;
};

// The longest chain of containers from the top object, walked without recursion and
// reading each reference where it lies; each container's own height is kept, so shared
// objects are measured once. Containers whose references overlap could make the walk
// follow far more references than the list holds: past that room it refuses. libplist
// copies a shared object at every reference to it, so each container's objects are also
// counted as libplist would build them, and a list that would grow past
// `PropertyListNesting::mostObjectsBuilt` is refused.
PropertyListNesting::Check plistBinaryCheck(std::string_view bytes, std::size_t maxDepth) {
    const auto objects = BinaryPlistObjects::open(bytes);
    if (!objects) return {false, 0};
    if (!objects->isContainer(objects->top())) return {true, 0};
    enum class Seen : unsigned char { no, onPath, measured };
    std::vector<Seen> seen(objects->count(), Seen::no);
    std::vector<std::size_t> height(objects->count(), 0);
    // Objects libplist builds under each container, itself included, held at the bound + 1.
    std::vector<std::size_t> built(objects->count(), 1);
    const auto addBuilt = [&](std::size_t container, std::size_t more) {
        built[container] = std::min(built[container] + more, PropertyListNesting::mostObjectsBuilt + 1);
        return built[container] <= PropertyListNesting::mostObjectsBuilt;
    };
    struct Step {
        std::size_t index;
        BinaryPlistObjects::References references;
        std::size_t next = 0;
    };
    std::vector<Step> path;
    std::size_t followed = 0;
    const auto enter = [&](std::size_t index) {
        const auto references = objects->references(index);
        if (!references) return false;
        seen[index] = Seen::onPath;
        path.push_back({index, *references});
        return path.size() <= maxDepth;
    };
    if (!enter(objects->top())) return {false, followed};
    while (!path.empty()) {
        Step& step = path.back();
        if (step.next == step.references.count) {
            const std::size_t finished = step.index;
            seen[finished] = Seen::measured;
            path.pop_back();
            if (path.empty()) continue;
            height[path.back().index] = std::max(height[path.back().index], height[finished] + 1);
            if (!addBuilt(path.back().index, built[finished])) return {false, followed};
            continue;
        }
        if (++followed > objects->referenceRoom()) return {false, followed};
        const auto child = objects->referenced(step.references, step.next++);
        if (!child) return {false, followed};
        if (!objects->isContainer(*child)) {
            if (!addBuilt(step.index, 1)) return {false, followed};
            continue;
        }
        if (seen[*child] == Seen::onPath) return {false, followed};
        if (seen[*child] == Seen::measured) {
            if (path.size() + height[*child] + 1 > maxDepth) return {false, followed};
            height[step.index] = std::max(height[step.index], height[*child] + 1);
            if (!addBuilt(step.index, built[*child])) return {false, followed};
            continue;
        }
        if (!enter(*child)) return {false, followed};
    }
    return {true, followed};
}

}  // namespace

PropertyListNesting::Check PropertyListNesting::check(std::string_view bytes, std::size_t maxDepth) {
    if (bytes.substr(0, plistBinaryMagic.size()) == plistBinaryMagic) return plistBinaryCheck(bytes, maxDepth);
    PlistXmlScan scan(bytes, maxDepth);
    const bool within = scan.within();
    return {within, scan.examined()};
}

bool PropertyListNesting::within(std::string_view bytes, std::size_t maxDepth) { return check(bytes, maxDepth).within; }

}  // namespace tamzil::host
