// PropertyListNesting: a tag scan of XML lists and a walk of a binary list's object references.
#include "Tamzil_Host/AppBuilds/PropertyListNesting.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tamzil::host {

namespace {

constexpr std::string_view plistBinaryMagic = "bplist00";
constexpr std::size_t plistTrailerSize = 32;

bool plistNameEndsAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    const char c = text[at];
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool plistContainerNameAt(std::string_view text, std::size_t at) {
    for (const std::string_view name : {std::string_view("array"), std::string_view("dict")})
        if (text.substr(at, name.size()) == name && plistNameEndsAt(text, at + name.size())) return true;
    return false;
}

// Where the construct opened at `at` ("<!--", "<![CDATA[", "<?" or another "<!") ends, past its terminator.
std::size_t plistSkippedRegionEnd(std::string_view text, std::size_t at) {
    const auto after = [&](std::string_view terminator, std::size_t from) {
        const auto found = text.find(terminator, from);
        return found == std::string_view::npos ? text.size() : found + terminator.size();
    };
    if (text.substr(at, 4) == "<!--") return after("-->", at + 4);
    if (text.substr(at, 9) == "<![CDATA[") return after("]]>", at + 9);
    if (text.substr(at, 2) == "<?") return after("?>", at + 2);
    // A declaration such as <!DOCTYPE …>, whose internal subset may hold '>' inside brackets.
    int brackets = 0;
    for (std::size_t i = at + 2; i < text.size(); ++i) {
        if (text[i] == '[') ++brackets;
        if (text[i] == ']' && brackets > 0) --brackets;
        if (text[i] == '>' && brackets == 0) return i + 1;
    }
    return text.size();
}

// Opening tags count wherever they stand, also inside comments and the like, whose bounds a
// parser might draw differently; closing tags only outside them. So the depth found is never
// below the one a parser builds.
bool plistXmlWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    const auto opensContainer = [&](std::size_t at) {
        if (!plistContainerNameAt(text, at + 1)) return false;
        const auto close = text.find('>', at);
        return close == std::string_view::npos || text[close - 1] != '/';
    };
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (text.substr(at, 2) == "<!" || text.substr(at, 2) == "<?") {
            const std::size_t end = plistSkippedRegionEnd(text, at);
            for (auto inner = text.find('<', at + 1); inner < end; inner = text.find('<', inner + 1))
                if (opensContainer(inner) && ++depth > maxDepth) return false;
            if (end >= text.size()) return true;
            at = end - 1;
            continue;
        }
        if (text.substr(at, 2) == "</") {
            if (plistContainerNameAt(text, at + 2) && depth > 0) --depth;
        } else if (opensContainer(at) && ++depth > maxDepth) {
            return false;
        }
    }
    return true;
}

// The object table of a binary list, read only as far as the walk needs it.
class BinaryPlistObjects {
public:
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

    // The objects a container refers to (keys and values of a dictionary); empty for other
    // objects; nullopt when the object cannot be read.
    std::optional<std::vector<std::size_t>> children(std::size_t index) const {
        const auto offset = number(table_ + index * offsetSize_, offsetSize_);
        if (!offset || *offset >= end_) return std::nullopt;
        const auto marker = static_cast<unsigned char>(bytes_[*offset]);
        const unsigned type = marker >> 4;
        std::vector<std::size_t> refs;
        if (type != 0xA && type != 0xC && type != 0xD) return refs;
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
        refs.reserve(static_cast<std::size_t>(total));
        for (std::uint64_t i = 0; i < total; ++i) {
            const auto ref = number(at + static_cast<std::size_t>(i) * refSize_, refSize_);
            if (!ref || *ref >= count_) return std::nullopt;
            refs.push_back(static_cast<std::size_t>(*ref));
        }
        return refs;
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

// The longest chain of containers from the top object, walked without recursion; each
// container's own height is kept, so shared objects are measured once.
bool plistBinaryWithin(std::string_view bytes, std::size_t maxDepth) {
    const auto objects = BinaryPlistObjects::open(bytes);
    if (!objects) return false;
    if (!objects->isContainer(objects->top())) return true;
    enum class Seen : unsigned char { no, onPath, measured };
    std::vector<Seen> seen(objects->count(), Seen::no);
    std::vector<std::size_t> height(objects->count(), 0);
    struct Step {
        std::size_t index;
        std::vector<std::size_t> children;
        std::size_t next = 0;
    };
    std::vector<Step> path;
    const auto enter = [&](std::size_t index) {
        auto children = objects->children(index);
        if (!children) return false;
        seen[index] = Seen::onPath;
        path.push_back({index, std::move(*children)});
        return path.size() <= maxDepth;
    };
    if (!enter(objects->top())) return false;
    while (!path.empty()) {
        Step& step = path.back();
        if (step.next == step.children.size()) {
            seen[step.index] = Seen::measured;
            const std::size_t measured = height[step.index] + 1;
            path.pop_back();
            if (!path.empty()) height[path.back().index] = std::max(height[path.back().index], measured);
            continue;
        }
        const std::size_t child = step.children[step.next++];
        if (!objects->isContainer(child)) continue;
        if (seen[child] == Seen::onPath) return false;
        if (seen[child] == Seen::measured) {
            if (path.size() + height[child] + 1 > maxDepth) return false;
            height[step.index] = std::max(height[step.index], height[child] + 1);
            continue;
        }
        if (!enter(child)) return false;
    }
    return true;
}

}  // namespace

bool PropertyListNesting::within(std::string_view bytes, std::size_t maxDepth) {
    if (bytes.substr(0, plistBinaryMagic.size()) == plistBinaryMagic) return plistBinaryWithin(bytes, maxDepth);
    return plistXmlWithin(bytes, maxDepth);
}

}  // namespace tamzil::host
