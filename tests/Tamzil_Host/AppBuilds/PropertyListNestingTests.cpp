// Info.plist files nested far deeper than any app's, XML and binary: refused before libplist builds them.
#include "Tamzil_Host/AppBuilds/PropertyListNesting.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListText.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tamzil::host::testing {
namespace {

std::string nestedXmlArrays(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<array>";
    for (std::size_t i = 0; i < depth; ++i) text += "</array>";
    return text;
}

std::string plistXmlDictionary(const std::string& nested) {
    return std::string(PropertyListText::header) + "<dict><key>CFBundleIdentifier</key><string>com.example.deep</string>" +
           "<key>Nested</key>" + nested + "</dict></plist>";
}

// A binary list written object by object: 4-byte offsets and references.
class BinaryPlistWriter {
public:
    std::uint32_t add(std::string object) {
        objects_.push_back(std::move(object));
        return static_cast<std::uint32_t>(objects_.size() - 1);
    }
    // An ASCII string; from 15 bytes on its length follows as a one-byte integer object.
    static std::string text(const std::string& value) {
        if (value.size() < 15) return std::string(1, static_cast<char>(0x50 | value.size())) + value;
        return std::string("\x5F\x10") + static_cast<char>(value.size()) + value;
    }
    static std::string container(unsigned type, const std::vector<std::uint32_t>& refs, std::size_t entries) {
        std::string object(1, static_cast<char>((type << 4) | entries));
        for (const auto ref : refs) object += bigEndian(ref, 4);
        return object;
    }
    std::string bytes(std::uint32_t top) const {
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            out += object;
        }
        const std::uint64_t table = out.size();
        for (const auto offset : offsets) out += bigEndian(offset, 4);
        out += std::string(6, '\0') + '\x04' + '\x04' + bigEndian(objects_.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
        return out;
    }

private:
    static std::string bigEndian(std::uint64_t value, int width) {
        std::string out;
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    }
    std::vector<std::string> objects_;
};

// {CFBundleIdentifier: "com.example.deep", Nested: <chain of `depth` arrays>}, the chain's
// innermost array at the end.
std::string binaryDictionaryOverChain(std::size_t depth) {
    BinaryPlistWriter writer;
    const auto key = writer.add(BinaryPlistWriter::text("CFBundleIdentifier"));
    const auto value = writer.add(BinaryPlistWriter::text("com.example.deep"));
    const auto nestedKey = writer.add(BinaryPlistWriter::text("Nested"));
    const std::uint32_t first = 4;
    const auto top = writer.add(BinaryPlistWriter::container(0xD, {key, nestedKey, value, first}, 2));
    for (std::size_t i = 0; i < depth; ++i) {
        const bool last = i + 1 == depth;
        writer.add(last ? BinaryPlistWriter::container(0xA, {}, 0)
                        : BinaryPlistWriter::container(0xA, {static_cast<std::uint32_t>(first + i + 1)}, 1));
    }
    return writer.bytes(top);
}

// A binary list of one-byte references (256 objects) whose containers each hold a million
// references that run over the containers after them and a filler: the ranges of all
// containers overlap. Every byte a reference can read names a plain object, except the
// first reference of a chain container, which names the next container.
class PlistOverlapWriter {
public:
    static constexpr std::uint32_t references = 1'000'000;  // bytes 00 0F 42 40

    // A chain of `depth` containers, each one's first reference the next one.
    static std::string chain(std::size_t depth) {
        PlistOverlapWriter writer;
        for (std::size_t k = 0; k < depth; ++k) {
            writer.startContainer(k);
            writer.bytes_ += static_cast<char>(k + 1 < depth ? containerIndex(k + 1) : leafIndex);
        }
        return writer.finish(containerIndex(0));
    }

    // A top array of `count` containers, side by side.
    static std::string siblings(std::size_t count) {
        PlistOverlapWriter writer;
        writer.offsets_[topIndex] = static_cast<std::uint32_t>(writer.bytes_.size());
        writer.bytes_ += std::string("\xAF\x10") + static_cast<char>(count);
        for (std::size_t k = 0; k < count; ++k) writer.bytes_ += static_cast<char>(containerIndex(k));
        for (std::size_t k = 0; k < count; ++k) writer.startContainer(k);
        return writer.finish(topIndex);
    }

private:
    static constexpr unsigned char leafIndex = 0xC8;  // also the filler byte
    static constexpr unsigned char topIndex = 0xFF;

    // The k-th object index that no header byte, count byte, leaf or filler byte names.
    static unsigned char containerIndex(std::size_t k) {
        unsigned value = 1;
        for (std::size_t seen = 0;; ++value) {
            const bool spoken = value == 0x0F || value == 0x42 || value == 0x40 || value == 0xAF || value == 0x12 ||
                                value == 0x10 || value == 0x09 || value == leafIndex || value == topIndex;
            if (!spoken && seen++ == k) return static_cast<unsigned char>(value);
        }
    }

    PlistOverlapWriter() : offsets_(256, 0) {}

    // An array whose extended count of 4 bytes says `references`.
    void startContainer(std::size_t k) {
        offsets_[containerIndex(k)] = static_cast<std::uint32_t>(bytes_.size());
        bytes_ += "\xAF\x12";
        bytes_ += bigEndian(references, 4);
    }

    std::string finish(unsigned char top) {
        const auto leaf = static_cast<std::uint32_t>(bytes_.size());
        bytes_ += '\x09';
        bytes_ += std::string(references, static_cast<char>(leafIndex));
        const auto table = bytes_.size();
        for (const auto offset : offsets_) bytes_ += bigEndian(offset == 0 ? leaf : offset, 4);
        bytes_ += std::string(6, '\0') + '\x04' + '\x01' + bigEndian(256, 8) + bigEndian(top, 8) + bigEndian(table, 8);
        return bytes_;
    }

    static std::string bigEndian(std::uint64_t value, int width) {
        std::string out;
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    }

    std::string bytes_ = "bplist00";
    std::vector<std::uint32_t> offsets_;
};

// `unit` again and again, to about 4 MiB, between a list's opening and closing.
std::string plistXmlRepeated(const std::string& unit) {
    std::string text = std::string(PropertyListText::header) + "<array>";
    while (text.size() < 4 * 1'048'000) text += unit;
    return text + "</array></plist>";
}

class PropertyListNestingTest : public ::testing::Test {
protected:
    tamzil::testing::TemporaryDirectory folder;

    PropertyListText::Dictionary read(const std::string& bytes) {
        const auto file = folder.path() / "Info.plist";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return PropertyListText::readStringDictionary(file);
    }
};

TEST_F(PropertyListNestingTest, ShallowListsReadAndDeepOnesAreRefusedWhole) {
    const PropertyListText::Dictionary identity{{"CFBundleIdentifier", "com.example.deep"}};
    EXPECT_EQ(read(plistXmlDictionary(nestedXmlArrays(10))), identity);
    EXPECT_EQ(read(binaryDictionaryOverChain(10)), identity);
    // Within the 4 MiB cap, 200,000 levels: libplist would recurse through every one.
    EXPECT_TRUE(read(plistXmlDictionary(nestedXmlArrays(200'000))).empty());
    EXPECT_TRUE(read(binaryDictionaryOverChain(200'000)).empty());
    // libplist skips a document type's internal subset to its first "]>", closing tags and
    // all: 90,000 levels that it would build, each closed again at the end.
    std::string hidden;
    std::string closing;
    for (std::size_t i = 0; i < 90'000; ++i) {
        hidden += "<array><!DOCTYPE x [ ] ></array> ]>";
        closing += "</array>";
    }
    EXPECT_TRUE(read(plistXmlDictionary(hidden + closing)).empty());
}

TEST(PropertyListNestingRuleTest, TheBoundCountsEveryContainerAParserCouldSee) {
    const std::size_t limit = PropertyListNesting::limit;
    EXPECT_TRUE(PropertyListNesting::within(nestedXmlArrays(limit)));
    EXPECT_FALSE(PropertyListNesting::within(nestedXmlArrays(limit + 1)));
    EXPECT_TRUE(PropertyListNesting::within("<dict/><array />" + nestedXmlArrays(limit)));
    EXPECT_FALSE(PropertyListNesting::within("<dict>" + nestedXmlArrays(limit) + "</dict>"));
    // Closing tags inside comments and the like do not lower the count; opening ones still raise it.
    std::string opens;
    for (std::size_t i = 0; i < 60; ++i) opens += "<array>";
    std::string closes;
    for (std::size_t i = 0; i < 60; ++i) closes += "</array>";
    EXPECT_FALSE(PropertyListNesting::within(opens + "<!-- " + closes + " -->" + opens));
    EXPECT_FALSE(PropertyListNesting::within(opens + "<![CDATA[" + closes + "]]>" + opens));
    EXPECT_FALSE(PropertyListNesting::within("<!-- " + opens + " -->" + opens));

    EXPECT_TRUE(PropertyListNesting::within(binaryDictionaryOverChain(limit - 1)));
    EXPECT_FALSE(PropertyListNesting::within(binaryDictionaryOverChain(limit)));
    // An array that holds itself, and a reference past the objects.
    BinaryPlistWriter cycle;
    cycle.add(BinaryPlistWriter::container(0xA, {0}, 1));
    EXPECT_FALSE(PropertyListNesting::within(cycle.bytes(0)));
    BinaryPlistWriter dangling;
    dangling.add(BinaryPlistWriter::container(0xA, {7}, 1));
    EXPECT_FALSE(PropertyListNesting::within(dangling.bytes(0)));
}

// Inputs that a scan from every tag, or a copy of every container's references, would
// take seconds or gigabytes to refuse: each is refused having examined at most twice its size.
TEST(PropertyListNestingRuleTest, HostileListsAreRefusedWithWorkWithinTwiceTheirSize) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::string unclosedTags;
    while (unclosedTags.size() < 4 * 1'048'000) unclosedTags += "<array </array ";
    const std::vector<Case> cases = {
        {"tags without their '>'", unclosedTags},
        {"closing tags inside document types", plistXmlRepeated("<array><!DOCTYPE x [ ] ></array> ]>")},
        {"closing tags inside quoted attributes", plistXmlRepeated("<array x=\"</array>\">")},
        {"closing tags inside quoted instructions", plistXmlRepeated("<array><?x \"?></array>\" ?>")},
        {"a chain of containers over overlapping references", PlistOverlapWriter::chain(PropertyListNesting::limit + 20)},
        {"shallow containers over overlapping references", PlistOverlapWriter::siblings(200)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto check = PropertyListNesting::check(each.bytes);
        EXPECT_FALSE(check.within);
        EXPECT_LE(check.work, 2 * each.bytes.size());
    }
}

TEST(PropertyListNestingRuleTest, ListsAsToolsWriteThemAreReadWholeInOnePass) {
    std::string entries;
    for (int i = 0; entries.size() < 1'048'576; ++i)
        entries += "<key>Key" + std::to_string(i) + "</key><array><string>a &lt; b</string><integer>" + std::to_string(i) +
                   "</integer><!-- a note > </array> --><dict/><true/></array>\n";
    const std::string document = std::string(PropertyListText::header) + "<dict version=\"a > b\">" + entries + "</dict></plist>";
    const auto check = PropertyListNesting::check(document, 2);
    EXPECT_TRUE(check.within);
    EXPECT_LE(check.work, 2 * document.size());
    EXPECT_FALSE(PropertyListNesting::within(document, 1));
}

// libplist copies a shared object at every reference to it: arrays that each hold the next
// one twice stand for 2^levels objects in a few hundred bytes.
std::string binaryDoublingArrays(std::size_t levels) {
    BinaryPlistWriter writer;
    for (std::size_t i = 0; i < levels; ++i) {
        const auto next = static_cast<std::uint32_t>(i + 1);
        writer.add(BinaryPlistWriter::container(0xA, {next, next}, 2));
    }
    writer.add(BinaryPlistWriter::text("leaf"));
    return writer.bytes(0);
}

TEST(PropertyListNestingRuleTest, SharedObjectsCountAsOftenAsLibplistCopiesThem) {
    EXPECT_TRUE(PropertyListNesting::within(binaryDoublingArrays(10)));
    EXPECT_FALSE(PropertyListNesting::within(binaryDoublingArrays(20)));
    EXPECT_FALSE(PropertyListNesting::within(binaryDoublingArrays(40)));
    // Keys and values shared as plist writers share them stay well within the bound.
    BinaryPlistWriter shared;
    const auto key = shared.add(BinaryPlistWriter::text("Name"));
    const auto value = shared.add(BinaryPlistWriter::text("value"));
    std::vector<std::uint32_t> entries;
    for (std::uint32_t i = 0; i < 1000; ++i) entries.push_back(shared.add(BinaryPlistWriter::container(0xD, {key, value}, 1)));
    // More than 14 entries: the count follows the marker as a one-byte integer object.
    std::string top = "\xAF\x11";
    top += static_cast<char>(entries.size() >> 8);
    top += static_cast<char>(entries.size() & 0xFF);
    for (const auto entry : entries)
        for (int shift = 24; shift >= 0; shift -= 8) top += static_cast<char>((entry >> shift) & 0xFF);
    const auto topIndex = shared.add(top);
    EXPECT_TRUE(PropertyListNesting::within(shared.bytes(topIndex)));
}

}  // namespace
}  // namespace tamzil::host::testing
