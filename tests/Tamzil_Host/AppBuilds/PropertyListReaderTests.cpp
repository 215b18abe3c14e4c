// Info.plist files read by the reader child: lists as apps have them read as before, only the keys asked for; hostile ones end refused, this process untouched.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListReader.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListText.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/Tamzil_Host/AppBuilds/BuiltPropertyListReader.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/LiveHeap.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamzil::host::testing {
namespace {

using Dictionary = PropertyListReader::Dictionary;
using Keys = std::vector<std::string>;

// What an app build asks of its Info.plist.
const Keys appKeys{"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion"};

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

// A binary list written object by object: 4-byte offsets, references of the given width.
class BinaryPlistWriter {
public:
    explicit BinaryPlistWriter(int referenceSize = 4) : referenceSize_(referenceSize) {}

    std::uint32_t add(std::string object) {
        objects_.push_back(std::move(object));
        return static_cast<std::uint32_t>(objects_.size() - 1);
    }
    // An ASCII string.
    static std::string text(const std::string& value) { return marker(0x5, value.size()) + value; }
    // A UTF-16 string, big-endian: libplist reads it to UTF-8 of its full length, a NUL kept.
    static std::string unicode(const std::u16string& value) {
        std::string object = marker(0x6, value.size());
        for (const char16_t unit : value) object += bigEndian(unit, 2);
        return object;
    }
    // An array (0xA) or a dictionary (0xD, its keys' references before its values').
    std::string container(unsigned type, const std::vector<std::uint32_t>& refs, std::size_t entries) const {
        std::string object = marker(type, entries);
        for (const auto ref : refs) object += bigEndian(ref, referenceSize_);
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
        out += std::string(6, '\0') + '\x04' + static_cast<char>(referenceSize_) + bigEndian(objects_.size(), 8) +
               bigEndian(top, 8) + bigEndian(table, 8);
        return out;
    }

    static std::string bigEndian(std::uint64_t value, int width) {
        std::string out;
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    }

private:
    // The type and count byte; from 15 on the count follows as an integer object.
    static std::string marker(unsigned type, std::size_t count) {
        if (count < 15) return std::string(1, static_cast<char>((type << 4) | count));
        const int width = count < 0x100 ? 1 : count < 0x10000 ? 2 : 4;
        const char size = width == 1 ? '\x10' : width == 2 ? '\x11' : '\x12';
        return std::string(1, static_cast<char>((type << 4) | 0xF)) + size + bigEndian(count, width);
    }

    int referenceSize_;
    std::vector<std::string> objects_;
};

// {CFBundleIdentifier: "com.example.deep", Nested: <the object the writer adds next>}: returns the
// writer and the index the dictionary will have once `nested` more objects follow.
struct BinaryDictionary {
    BinaryPlistWriter writer;
    std::uint32_t firstNested = 3;

    explicit BinaryDictionary(int referenceSize) : writer(referenceSize) {
        writer.add(BinaryPlistWriter::text("CFBundleIdentifier"));
        writer.add(BinaryPlistWriter::text("com.example.deep"));
        writer.add(BinaryPlistWriter::text("Nested"));
    }
    std::string finish() {
        const auto top = writer.add(writer.container(0xD, {0, 2, 1, firstNested}, 2));
        return writer.bytes(top);
    }
};

// The dictionary over a chain of `depth` arrays, the innermost empty.
std::string binaryDictionaryOverChain(std::size_t depth) {
    BinaryDictionary list(4);
    for (std::size_t i = 0; i < depth; ++i) {
        const auto next = static_cast<std::uint32_t>(list.firstNested + i + 1);
        list.writer.add(i + 1 == depth ? list.writer.container(0xA, {}, 0) : list.writer.container(0xA, {next}, 1));
    }
    return list.finish();
}

// libplist copies a shared object at every reference to it: arrays that each hold the next one
// twice stand for 2^levels objects in a few hundred bytes.
std::string binaryDoublingArrays(std::size_t levels) {
    BinaryDictionary list(1);
    for (std::size_t i = 0; i < levels; ++i) {
        const auto next = static_cast<std::uint32_t>(list.firstNested + i + 1);
        list.writer.add(list.writer.container(0xA, {next, next}, 2));
    }
    list.writer.add(BinaryPlistWriter::text("leaf"));
    return list.finish();
}

// One 3 MB string, referenced a million times by one array: 4 MB on disk, 3 TB once copied.
std::string binarySharedLargeString() {
    BinaryDictionary list(1);
    const std::uint32_t array = list.firstNested;
    const std::uint32_t shared = array + 1;
    list.writer.add(list.writer.container(0xA, {}, 1'000'000) + std::string(1'000'000, static_cast<char>(shared)));
    list.writer.add(BinaryPlistWriter::text(std::string(3'000'000, 'x')));
    return list.finish();
}

// libplist keeps a dictionary's keys in 4096 buckets by their djb2 hash: this many keys in one
// bucket make each insertion walk all the keys before it.
std::string xmlKeysInOneBucket(std::size_t count) {
    const auto djb2 = [](const std::string& text) {
        std::uint32_t hash = 5381;
        for (const char c : text) hash = hash * 33 + static_cast<std::uint32_t>(static_cast<unsigned char>(c));
        return hash;
    };
    constexpr std::uint32_t bucket = 0x123;
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string entries;
    std::size_t made = 0;
    // Four free characters, then the two that bring the hash into the bucket.
    for (std::size_t prefix = 0; made < count; ++prefix) {
        std::string key;
        for (std::size_t rest = prefix, i = 0; i < 4; ++i, rest /= 62) key += alphabet[rest % 62];
        const std::uint32_t hash = djb2(key);
        for (unsigned first = '0'; first <= 'z'; ++first) {
            const unsigned last = (bucket - hash * 33 * 33 - 33 * first) & 0xFFF;
            if (!std::isalnum(static_cast<int>(first)) || last > 'z' || !std::isalnum(static_cast<int>(last))) continue;
            const std::string name = key + static_cast<char>(first) + static_cast<char>(last);
            if ((djb2(name) & 0xFFF) != bucket) continue;
            entries += "<key>" + name + "</key><true/>";
            ++made;
            break;
        }
    }
    return std::string(PropertyListText::header) + "<dict><key>CFBundleIdentifier</key><string>com.example.deep</string>" +
           entries + "</dict></plist>";
}

// `unit` repeated, to about 4 MB, inside the dictionary.
std::string plistXmlRepeated(const std::string& unit, std::size_t times) {
    std::string nested;
    nested.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) nested += unit;
    return plistXmlDictionary(nested);
}

// The largest resident size this process has had since the last reset, in bytes.
std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Children of this process running the reader, ended or not: the kernel keeps a reaped one nowhere.
std::vector<pid_t> readerChildren() {
    const std::string self = std::to_string(::getpid());
    const std::string name = std::string(PropertyListReader::programName).substr(0, 15);
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        if (parent == self && stat.substr(open + 1, close - open - 1) == name)
            found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return found;
}

// A path as a log line's JSON shows it: every slash escaped.
std::string asLogged(const std::filesystem::path& path) {
    std::string text;
    for (const char c : path.string()) {
        if (c == '/') text += '\\';
        text += c;
    }
    return text;
}

class PropertyListReaderTest : public ::testing::Test {
protected:
    tamzil::testing::TemporaryDirectory folder;
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    RemoteLogger logger{systemLog, "test"};
    PropertyListReader reader{builtPropertyListReader(), &logger};
    tamzil::testing::IoThread io;

    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto file = folder.path() / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file;
    }
    // A refused list may hold the reader until one of its limits ends it: long after any that reads.
    Dictionary read(const std::filesystem::path& file, const Keys& keys = appKeys, const PropertyListReader* with = nullptr) {
        return io.run((with ? *with : reader).readStrings(file, keys), std::chrono::minutes(2));
    }
    Dictionary read(const std::string& bytes, const Keys& keys = appKeys) { return read(write("Info.plist", bytes), keys); }
};

TEST_F(PropertyListReaderTest, ListsAsAppsHaveThemReadAsBefore) {
    const Dictionary identity{{"CFBundleIdentifier", "com.example.deep"}};
    const std::string entries =
        "<key>CFBundleIdentifier</key><string>com.example.app</string>"
        "<key>CFBundleShortVersionString</key><string>1.2 &lt;beta&gt; \xC3\xA9</string>"
        "<key>CFBundleVersion</key><string>42</string><key>Empty</key><string></string>"
        "<key>Count</key><integer>7</integer><key>Flag</key><true/><key>List</key><array><string>x</string></array>"
        "<key>Inner</key><dict><key>Hidden</key><string>no</string></dict>";
    const Dictionary app{{"CFBundleIdentifier", "com.example.app"},
                         {"CFBundleShortVersionString", "1.2 <beta> \xC3\xA9"},
                         {"CFBundleVersion", "42"},
                         {"Empty", ""}};
    const std::string list = std::string(PropertyListText::header) + "<dict>" + entries + "</dict></plist>";
    // Only strings at the top, only those asked for.
    EXPECT_EQ(read(list, {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion", "Empty", "Count", "Flag",
                          "List", "Inner", "Hidden", "Missing"}),
              app);
    EXPECT_EQ(read(list, {"CFBundleVersion"}), (Dictionary{{"CFBundleVersion", "42"}}));
    EXPECT_EQ(read(plistXmlDictionary(nestedXmlArrays(10))), identity);
    EXPECT_EQ(read(binaryDictionaryOverChain(10)), identity);
    EXPECT_EQ(read(binaryDoublingArrays(10)), identity);
    // At most 100 arrays and dictionaries on a path, the top one included.
    EXPECT_EQ(read(plistXmlDictionary(nestedXmlArrays(99))), identity);
    EXPECT_TRUE(read(plistXmlDictionary(nestedXmlArrays(100))).empty());
    EXPECT_EQ(read(binaryDictionaryOverChain(99)), identity);
    EXPECT_TRUE(read(binaryDictionaryOverChain(100)).empty());
    // Not a dictionary, not a property list, no file, a FIFO, a file past the cap.
    EXPECT_TRUE(read(std::string(PropertyListText::header) + "<array><string>a</string></array></plist>").empty());
    EXPECT_TRUE(read(std::string("CFBundleIdentifier = com.example.app")).empty());
    EXPECT_TRUE(read(folder.path() / "Missing.plist").empty());
    const auto fifo = folder.path() / "Fifo.plist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(read(fifo).empty());
    EXPECT_TRUE(read(plistXmlDictionary(std::string(PropertyListAnswer::fileLimit, ' '))).empty());
    EXPECT_TRUE(readerChildren().empty());
}

TEST_F(PropertyListReaderTest, HostileListsEndRefusedWhileThisProcessStaysAsItWas) {
    std::string hidden;
    std::string closing;
    for (std::size_t i = 0; i < 90'000; ++i) {
        hidden += "<array><!DOCTYPE x [ ] ></array> ]>";
        closing += "</array>";
    }
    struct Case {
        std::string name;
        std::filesystem::path file;
    };
    std::vector<Case> cases;
    const auto add = [&](std::string name, const std::string& bytes) {
        ASSERT_LE(bytes.size(), PropertyListAnswer::fileLimit) << name;
        cases.push_back({name, write(std::to_string(cases.size()) + ".plist", bytes)});
    };
    add("tags named with a NUL after the name", plistXmlRepeated(std::string("<array\0>", 8), 500'000));
    add("one large string shared a million times", binarySharedLargeString());
    add("keys that share one bucket of libplist's table", xmlKeysInOneBucket(120'000));
    add("closing tags hidden in document types", plistXmlDictionary(hidden + closing));
    add("arrays nested 200,000 deep", plistXmlDictionary(nestedXmlArrays(200'000)));
    add("binary arrays nested 200,000 deep", binaryDictionaryOverChain(200'000));
    add("arrays that each hold the next one twice", binaryDoublingArrays(40));
    hidden.clear();
    hidden.shrink_to_fit();
    closing.clear();
    closing.shrink_to_fit();

    // The peak resets here (0 when the kernel has no resets): the lists above are on disk only.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t peakBefore = peakResidentBytes();
    const std::size_t heapBefore = tamzil::testing::liveHeapBytes();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_TRUE(read(each.file).empty());
        EXPECT_TRUE(readerChildren().empty());
    }
    // What this process holds grew by no more than the reader's bounded answers: libplist's
    // trees, copies and tables stayed in the children that built them.
    constexpr std::size_t margin = 64 * 1'048'576;
    EXPECT_LT(tamzil::testing::liveHeapBytes(), heapBefore + margin);
    EXPECT_LT(peakResidentBytes(), peakBefore + margin);
    // This process still reads a list as apps have it.
    EXPECT_EQ(read(plistXmlDictionary("<true/>")), (Dictionary{{"CFBundleIdentifier", "com.example.deep"}}));
}

TEST_F(PropertyListReaderTest, ValuesThatAreNotUtf8AreAbsentAndLogged) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    const auto binary = [](const std::string& identifier) {
        BinaryPlistWriter writer(1);
        writer.add(BinaryPlistWriter::text("CFBundleIdentifier"));
        writer.add(identifier);
        writer.add(BinaryPlistWriter::text("CFBundleVersion"));
        writer.add(BinaryPlistWriter::text("7"));
        return writer.bytes(writer.add(writer.container(0xD, {0, 2, 1, 3}, 2)));
    };
    const std::vector<Case> cases = {
        {"a Latin-1 byte in an XML list",
         std::string(PropertyListText::header) +
             "<dict><key>CFBundleIdentifier</key><string>caf\xE9</string><key>CFBundleVersion</key><string>7</string></dict></plist>"},
        {"a Latin-1 byte in a binary ASCII string", binary(BinaryPlistWriter::text("caf\xE9"))},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        systemLog->clear();
        const auto file = write("Info.plist", each.bytes);
        EXPECT_EQ(read(file), (Dictionary{{"CFBundleVersion", "7"}}));
        const std::vector<std::string> logged{R"([xcode] property-list value is not UTF-8 {"key":"CFBundleIdentifier","file":")" +
                                              asLogged(file) + "\"}"};
        EXPECT_EQ(systemLog->lines(), logged);
    }
}

// libplist's copies of a string or a key abort on one that holds a NUL: the reader reads values
// by their length and leaves out such a value as it leaves out one that is not a string.
TEST_F(PropertyListReaderTest, AValueOrAKeyHoldingANulLeavesTheRestOfTheListRead) {
    const auto binaryOf = [](const std::string& identifierObject, const std::u16string& otherKey) {
        BinaryPlistWriter writer(1);
        writer.add(BinaryPlistWriter::text("CFBundleIdentifier"));
        writer.add(identifierObject);
        writer.add(BinaryPlistWriter::text("CFBundleVersion"));
        writer.add(BinaryPlistWriter::text("7"));
        writer.add(BinaryPlistWriter::unicode(otherKey));
        writer.add(BinaryPlistWriter::text("x"));
        return writer.bytes(writer.add(writer.container(0xD, {0, 2, 4, 1, 3, 5}, 3)));
    };
    const auto binary = [&](const std::u16string& identifier, const std::u16string& otherKey) {
        return binaryOf(BinaryPlistWriter::unicode(identifier), otherKey);
    };
    const std::u16string nul(1, u'\0');
    EXPECT_EQ(read(binary(u"com.\u00e9xample" + nul + u"evil", u"Other")), (Dictionary{{"CFBundleVersion", "7"}}));
    // libplist measures an ASCII value with strlen: only the list's own length shows its NUL.
    EXPECT_EQ(read(binaryOf(BinaryPlistWriter::text(std::string("real\0id", 7)), u"Other")), (Dictionary{{"CFBundleVersion", "7"}}));
    EXPECT_EQ(read(binary(u"com.\u00e9xample", u"Oth" + nul + u"er")),
              (Dictionary{{"CFBundleIdentifier", "com.\u00e9xample"}, {"CFBundleVersion", "7"}}));
    EXPECT_TRUE(systemLog->lines().empty());
}

// libplist compares keys as C strings: a key holding a NUL would stand for the key before its
// NUL. Such a key never matches, wherever it stands; an XML list holding a NUL byte is no XML.
TEST_F(PropertyListReaderTest, AKeyHoldingANulNeverStandsForTheKeyAskedFor) {
    const std::string nulKey("CFBundleIdentifier\0evil", 23);
    // {first: first value, second: second value, CFBundleVersion: "7"}, the keys as the list's own objects.
    const auto binary = [](const std::string& first, const std::string& firstValue, const std::string& second,
                           const std::string& secondValue) {
        BinaryPlistWriter writer(1);
        writer.add(first);
        writer.add(BinaryPlistWriter::text(firstValue));
        writer.add(second);
        writer.add(BinaryPlistWriter::text(secondValue));
        writer.add(BinaryPlistWriter::text("CFBundleVersion"));
        writer.add(BinaryPlistWriter::text("7"));
        return writer.bytes(writer.add(writer.container(0xD, {0, 2, 4, 1, 3, 5}, 3)));
    };
    const std::string identifier = BinaryPlistWriter::text("CFBundleIdentifier");
    const std::string asciiNulKey = BinaryPlistWriter::text(nulKey);
    const std::string unicodeNulKey = BinaryPlistWriter::unicode(u"CFBundleIdentifier" + std::u16string(1, u'\0') + u"evil");
    const auto xml = [](const std::string& first, const std::string& firstValue, const std::string& second, const std::string& secondValue) {
        return std::string(PropertyListText::header) + "<dict><key>" + first + "</key><string>" + firstValue + "</string><key>" + second +
               "</key><string>" + secondValue + "</string><key>CFBundleVersion</key><string>7</string></dict></plist>";
    };
    struct Case {
        std::string name;
        std::string list;
        Dictionary expected;
    };
    const Dictionary real{{"CFBundleIdentifier", "real.id"}, {"CFBundleVersion", "7"}};
    const std::vector<Case> cases = {
        {"an ASCII key with a NUL before the real one", binary(asciiNulKey, "evil.id", identifier, "real.id"), real},
        {"a UTF-16 key with a NUL before the real one", binary(unicodeNulKey, "evil.id", identifier, "real.id"), real},
        {"the real key before one with a NUL", binary(identifier, "real.id", asciiNulKey, "evil.id"), real},
        {"a key with a NUL and no real one", binary(asciiNulKey, "evil.id", BinaryPlistWriter::text("Other"), "x"),
         Dictionary{{"CFBundleVersion", "7"}}},
        // libplist's XML reader cuts the key at its NUL, and the later entry replaces the real one.
        {"an XML key with a NUL after the real one", xml("CFBundleIdentifier", "real.id", nulKey, "evil.id"), {}},
        {"an XML list without a NUL", xml("Other", "x", "CFBundleIdentifier", "real.id"), real},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(read(each.list), each.expected);
    }
    EXPECT_TRUE(systemLog->lines().empty());
}

// The reader lowers its limits to its own; one already lower, set where it runs, is kept, and
// the reader still answers (it cannot raise a hard limit without the capability root has).
TEST_F(PropertyListReaderTest, AReaderUnderLowerLimitsThanItsOwnStillAnswers) {
    const auto file = write("Info.plist", plistXmlDictionary("<true/>"));
    const std::string realReader = builtPropertyListReader().string();
    for (const std::string limit : {"ulimit -v 400000", "ulimit -t 1", "ulimit -S -v 400000"}) {
        SCOPED_TRACE(limit);
        systemLog->clear();
        const std::string script = "#!/bin/sh\n" + limit +
                                   "\nsetpriv --bounding-set=-sys_resource true 2>/dev/null && exec setpriv --bounding-set=-sys_resource '" +
                                   realReader + "' \"$@\"\nexec '" + realReader + "' \"$@\"\n";
        const auto program = write("limited-reader", script);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const PropertyListReader limited(program, &logger);
        EXPECT_EQ(read(file, appKeys, &limited), (Dictionary{{"CFBundleIdentifier", "com.example.deep"}}));
        EXPECT_TRUE(systemLog->lines().empty()) << systemLog->lines().front();
    }
}

TEST_F(PropertyListReaderTest, AReaderThatCannotStartIsLoggedWithItsPathAndTriedAgainNextTime) {
    const auto file = write("Info.plist", plistXmlDictionary("<true/>"));
    const auto missing = folder.path() / "bin" / PropertyListReader::programName;
    const PropertyListReader later(missing, &logger);
    EXPECT_TRUE(read(file, appKeys, &later).empty());
    const auto logged = systemLog->lines();
    if (logged.size() != 1) FAIL() << "one line expected, " << logged.size() << " logged";
    EXPECT_EQ(logged[0].rfind("[xcode] property-list reader cannot start {", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find("\"reader\":\"" + asLogged(missing) + "\""), std::string::npos) << logged[0];

    // The reader put in place afterwards is the one the next read runs.
    std::filesystem::create_directories(missing.parent_path());
    std::filesystem::create_symlink(builtPropertyListReader(), missing);
    EXPECT_EQ(read(file, appKeys, &later), (Dictionary{{"CFBundleIdentifier", "com.example.deep"}}));
    EXPECT_EQ(systemLog->lines().size(), 1u);
}

TEST_F(PropertyListReaderTest, EveryReaderFailureButANonListIsLoggedWithThePathAndHowItEnded) {
    const auto file = write("Info.plist", plistXmlDictionary("<true/>"));
    const std::string realReader = builtPropertyListReader().string();
    struct Case {
        std::string name;
        std::string script;
        std::string end;
        // Short only for the reader that never ends, whose end is the limit however late it comes;
        // the others end by themselves well within the program's own limit.
        std::chrono::milliseconds limit = PropertyListReader::timeLimit;
    };
    // Stand-in readers: one of another build refusing this host's argument form, one ended by a
    // signal, one that fails otherwise, one that never ends, one whose answer is not the reader's,
    // and the real one in two settings it cannot work in.
    const std::vector<Case> cases = {
        {"arguments refused", "exit 2", "refused its arguments (exit status 2)"},
        {"ended by a signal", "kill -KILL $$", "ended by signal 9"},
        {"another status", "exit 3", "exit status 3"},
        {"past its time limit", "exec sleep 1000", "still running after its time limit of 200 ms", std::chrono::milliseconds(200)},
        {"an answer not in the reader's form", "printf 'key-without-value'", "an answer that is not the reader's form"},
        // The real reader, failing on its own whatever the file: its answer meets a full device.
        {"its answer not written", "exec '" + realReader + "' \"$@\" >/dev/full",
         "could not write its answer (exit status 5)"},
        // A reader that could not set its limits: the real one keeps lower limits it finds, so a stand-in.
        {"its limits not set", "exit 4", "could not limit itself (exit status 4)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        systemLog->clear();
        const auto program = write("reader-" + std::to_string(&each - cases.data()), "#!/bin/sh\n" + each.script + "\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const PropertyListReader failing(program, &logger, each.limit);
        EXPECT_TRUE(read(file, appKeys, &failing).empty());
        const std::vector<std::string> logged{R"([xcode] property-list reader failed {"reader":")" + asLogged(program) +
                                              R"(","end":")" + each.end + "\"}"};
        EXPECT_EQ(systemLog->lines(), logged);
    }
    // A file that is no property list is an answer, not a failure.
    systemLog->clear();
    EXPECT_TRUE(read(std::string("CFBundleIdentifier = com.example.app")).empty());
    EXPECT_TRUE(systemLog->lines().empty());
}

}  // namespace
}  // namespace tamzil::host::testing
