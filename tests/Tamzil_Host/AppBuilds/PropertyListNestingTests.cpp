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

}  // namespace
}  // namespace tamzil::host::testing
