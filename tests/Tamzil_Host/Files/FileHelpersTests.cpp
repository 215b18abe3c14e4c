// The pure helpers of the file service: hashes, kinds, counts, orders, path rules, ignore patterns, git origins.
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/Files/DirectoryScanning.hpp"
#include "Tamzil_Host/Files/EnvFileScan.hpp"
#include "Tamzil_Host/Files/FileKinds.hpp"
#include "Tamzil_Host/Files/FileReadFactsCache.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "Tamzil_Host/Files/ListingOrder.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Files/TextMeasures.hpp"
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace tamzil::files::testing {
namespace {

TEST(GitBlobHash, EqualsTheIdGitGivesTheSameBytes) {
    EXPECT_EQ(gitBlobHash(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_EQ(gitBlobHash("abc"), "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
    EXPECT_EQ(gitBlobHash("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
    tamzil::testing::TemporaryDirectory folder;
    std::string binary;
    for (int i = 0; i < 70'000; ++i) binary += static_cast<char>((i * 7919) % 256);
    const std::vector<std::string> samples = {binary, std::string("a\0b\r\n\xff", 6), "caf\xc3\xa9\n"};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::string name = "sample" + std::to_string(i);
        writeFile(folder.path(), name, samples[i]);
        const auto git = runCommand({"/usr/bin/git", "hash-object", (folder.path() / name).string()});
        EXPECT_EQ(gitBlobHash(samples[i]), git.output) << name;
    }
}

// Facts are found again only for the same unchanged file; any change stat shows loses them.
TEST(FileReadFactsCache, KeepsFactsOnlyWhileStatSaysTheFileIsUnchanged) {
    using Cache = FileReadFactsCache;
    struct stat original {};
    original.st_dev = 1;
    original.st_ino = 2;
    original.st_size = 100'000;
    original.st_mode = S_IFREG | 0644;
    original.st_mtim = {1'700'000'000, 5};
    original.st_ctim = {1'700'000'000, 7};
    const auto settled = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                         Cache::settleTime + std::chrono::nanoseconds(8);
    const Cache::Facts facts{"hash", TextFacts{true, 3, 40}};

    Cache cache;
    cache.remember("/w/a", original, facts, settled);
    ASSERT_TRUE(cache.find("/w/a", original).has_value());
    EXPECT_EQ(cache.find("/w/a", original)->hash, "hash");
    EXPECT_EQ(cache.find("/w/a", original)->text->graphemes, 40);
    EXPECT_FALSE(cache.find("/w/b", original).has_value());

    struct Change {
        const char* what;
        void (*apply)(struct stat&);
    };
    const Change changes[] = {
        {"device", [](struct stat& s) { s.st_dev = 9; }},
        {"inode", [](struct stat& s) { s.st_ino = 9; }},
        {"size", [](struct stat& s) { s.st_size = 99'999; }},
        {"mode", [](struct stat& s) { s.st_mode = S_IFREG | 0600; }},
        {"modification time", [](struct stat& s) { s.st_mtim.tv_nsec = 6; }},
        {"change time", [](struct stat& s) { s.st_ctim.tv_nsec = 8; }},
    };
    for (const auto& change : changes) {
        struct stat changed = original;
        change.apply(changed);
        EXPECT_FALSE(cache.find("/w/a", changed).has_value()) << change.what;
    }

    // A file that changed within the settle time of the read may change again within the
    // same clock step, so nothing is kept of it.
    Cache fresh;
    fresh.remember("/w/a", original, facts, settled - std::chrono::nanoseconds(2));
    EXPECT_FALSE(fresh.find("/w/a", original).has_value());
}

TEST(FileReadFactsCache, ForgetsTheLeastRecentlyUsedBeyondItsCapacity) {
    using Cache = FileReadFactsCache;
    struct stat info {};
    info.st_mode = S_IFREG | 0644;
    const auto settled = std::chrono::system_clock::time_point(Cache::settleTime + std::chrono::seconds(1));
    Cache cache;
    for (std::size_t i = 0; i < Cache::capacity; ++i)
        cache.remember("/w/" + std::to_string(i), info, {std::to_string(i), std::nullopt}, settled);
    ASSERT_TRUE(cache.find("/w/0", info).has_value());  // now the most recently used
    cache.remember("/w/new", info, {"new", std::nullopt}, settled);
    EXPECT_TRUE(cache.find("/w/0", info).has_value());
    EXPECT_FALSE(cache.find("/w/1", info).has_value());
    EXPECT_TRUE(cache.find("/w/new", info).has_value());
    cache.remember("/w/0", info, {"again", std::nullopt}, settled);
    EXPECT_EQ(cache.find("/w/0", info)->hash, "again");
}

TEST(FileKinds, ExtensionsVerdictsAndNulSniffing) {
    const std::vector<std::pair<std::string, std::string>> extensions = {
        {"archive.TAR.GZ", "gz"}, {"Makefile", ""}, {"notes.", ""}, {"dir.d/file", ""}, {".env", "env"},
        {"src/.gitignore", "gitignore"}};
    for (const auto& [path, extension] : extensions) EXPECT_EQ(lowercasedPathExtension(path), extension) << path;

    const std::vector<std::pair<std::string, ExtensionVerdict>> verdicts = {
        {"logo.PNG", ExtensionVerdict::binary},   {"main.rs", ExtensionVerdict::text},
        {"src/.gitignore", ExtensionVerdict::text}, {"Makefile", ExtensionVerdict::unknown},
        {"data.bin", ExtensionVerdict::unknown},  {"icon.svg", ExtensionVerdict::unknown},
        {".DS_Store", ExtensionVerdict::binary},  {"a.woff2", ExtensionVerdict::binary},
        {"x.npmrc", ExtensionVerdict::text}};
    for (const auto& [path, verdict] : verdicts) EXPECT_EQ(binaryByExtension(path), verdict) << path;

    std::string data(9'000, 'a');
    data[8'192] = '\0';
    EXPECT_FALSE(containsNulByte(data, 8'192));
    data[8'191] = '\0';
    EXPECT_TRUE(containsNulByte(data, 8'192));
    EXPECT_FALSE(containsNulByte("", 8'192));

    EXPECT_TRUE(isSkippedDirectoryName("node_modules"));
    EXPECT_TRUE(isSkippedDirectoryName("DerivedData"));
    EXPECT_FALSE(isSkippedDirectoryName("Build"));
    EXPECT_FALSE(isSkippedDirectoryName("Target"));
}

TEST(TextMeasures, LineAndGraphemeCounts) {
    const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> counts = {
        {"", 0, 0}, {"a", 1, 1}, {"a\n", 1, 2}, {"a\nb", 2, 2}, {"\n", 1, 2}, {"\n\n", 2, 3}};
    for (const auto& [text, snapshot, edit] : counts) {
        EXPECT_EQ(snapshotLineCount(text), snapshot) << text;
        EXPECT_EQ(editLineCount(text), edit) << text;
    }
    EXPECT_EQ(graphemeCount("a\r\nb"), 3);
    EXPECT_EQ(graphemeCount("e\xcc\x81"), 1);                       // e and a combining accent
    EXPECT_EQ(graphemeCount("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!"), 2);  // thumbs up with a skin tone, then !
    EXPECT_EQ(clampToInt32(std::int64_t(1) << 40), 2'147'483'647);
}

// The one-pass measures against the separate passes they replace: validity as
// UnicodeText, line feeds counted byte by byte, graphemes from ICU over the whole text.
void expectSameAsSeparatePasses(const std::string& text, const std::string& name) {
    const TextFacts facts = measureText(text);
    const bool valid = platform::UnicodeText::isValidUtf8(text);
    ASSERT_EQ(facts.validUtf8, valid) << name;
    if (!valid) return;
    EXPECT_EQ(facts.lineFeeds, std::count(text.begin(), text.end(), '\n')) << name;
    EXPECT_EQ(facts.graphemes, graphemeCount(text)) << name;
}

TEST(TextMeasures, OnePassGivesWhatTheSeparatePassesGave) {
    const std::string longAscii = [] {
        std::string text;
        for (int line = 0; line < 400; ++line) text += "const value" + std::to_string(line) + " = 1;\r\n";
        return text;
    }();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"ascii", "plain text\nwith two lines\n"},
        {"long ascii with CR LF", longAscii},
        {"CR LF across a 16-byte block", std::string(15, 'a') + "\r\n" + std::string(40, 'b')},
        {"lone CRs", std::string(20, 'x') + "\r\rx\r" + std::string(20, 'y') + "\r"},
        {"no final line break", longAscii + "tail"},
        {"NUL bytes", std::string("a\0b\0\0c", 7) + std::string(30, '\0')},
        {"multi-byte", "caf\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac\n\xf0\x9f\x98\x80"},
        {"combining mark on an ASCII letter", longAscii + "e\xcc\x81" + longAscii},
        {"combining mark after CR LF", std::string(30, 'a') + "\r\n\xcc\x81" "b"},
        {"CR LF before a combining mark in a block", "a\r\n\xcc\x81" + std::string(40, 'c') + "\r\n\xcc\x81"},
        {"prepended mark before ASCII", std::string(20, 'a') + "\xd8\x80" "1" + std::string(20, 'b')},
        {"prepended mark before CR LF", std::string(20, 'a') + "\xd8\x80\r\n" + std::string(20, 'b')},
        {"emoji with skin tone and ZWJ family", std::string(18, 'z') +
                                                     "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!\xf0\x9f\x91\xa8\xe2\x80\x8d"
                                                     "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7" +
                                                     std::string(18, 'z')},
        {"flags", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab"},
        {"one ASCII byte between marks", "a\xcc\x81" "b\xcc\x81" "c\xcc\x81" + std::string(30, 'd')},
        {"Hangul jamo", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8" + std::string(20, 'k')},
        {"invalid: lone continuation", std::string(40, 'a') + "\x80"},
        {"invalid: truncated sequence at the end", longAscii + "\xe2\x9c"},
        {"invalid: overlong", "\xc0\xaf"},
        {"invalid: surrogate", "x\xed\xa0\x80y"},
        {"invalid: above U+10FFFF", "\xf4\x90\x80\x80"},
        {"noncharacter", "\xef\xbf\xbe" + std::string(20, 'n')},
    };
    for (const auto& [name, text] : cases) expectSameAsSeparatePasses(text, name);

    // Random mixtures of the pieces that decide cluster boundaries.
    const std::vector<std::string> pieces = {"a", "Z", " ", "\n", "\r", "\r\n", std::string(1, '\0'), "\t",
                                             "\xcc\x81", "\xe2\x80\x8d", "\xd8\x80", "\xe0\xa4\xbe",
                                             "\xf0\x9f\x91\x8d", "\xf0\x9f\x8f\xbd", "\xf0\x9f\x87\xab",
                                             "\xe1\x84\x80", "\xe1\x85\xa1", "\xc3\xa9", std::string(17, 'q')};
    std::mt19937 random(35);
    for (int sample = 0; sample < 400; ++sample) {
        std::string text;
        const int length = std::uniform_int_distribution<int>(1, 60)(random);
        for (int i = 0; i < length; ++i)
            text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        expectSameAsSeparatePasses(text, "random sample " + std::to_string(sample));
    }
}

TEST(ListingOrder, ByNameAndFoldersFirst) {
    std::vector<ListingEntry> entries = {{"src", true, "src"}, {"b.txt", false, "b.txt"}, {"Makefile", false, "Makefile"},
                                         {"a.txt", false, "a.txt"}};
    sortDirectoryListing(entries);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "Makefile", "src"}));

    std::vector<v1::fs::BrowseEntry> browse;
    for (const auto& [name, folder] : std::vector<std::pair<std::string, bool>>{
             {"src", true}, {"b.txt", false}, {"Makefile", false}, {"a.txt", false}}) {
        browse.emplace_back();
        browse.back().set_name(name);
        browse.back().set_is_directory(folder);
    }
    sortBrowseEntries(browse);
    names.clear();
    for (const auto& entry : browse) names.push_back(entry.name());
    EXPECT_EQ(names, (std::vector<std::string>{"src", "a.txt", "b.txt", "Makefile"}));
}

std::string resolved(const std::string& root, const std::string& path, bool allowEmpty) {
    try {
        return resolvePath(root, path, allowEmpty);
    } catch (const host::RPCError& error) {
        return "error: " + error.message;
    }
}

TEST(PathRules, ResolvePathKeepsPathsInsideTheRoot) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"src/../README.md", false, "/w/README.md"},
        {"../x", false, "error: path is outside the project root"},
        {"a/../../x", false, "error: path is outside the project root"},
        {"src/../../w2/f", false, "error: path is outside the project root"},
        {"  src/a.txt\t", false, "/w/src/a.txt"},
        {"   ", false, "error: path is required"},
        {"", false, "error: path is required"},
        {"a.txt\n", false, "/w/a.txt\n"},
        {"/etc/hosts", false, "error: path must be relative to root"},
        {" /etc/hosts", false, "error: path must be relative to root"},
        {"~/notes.txt", false, "error: path must be relative to root"},
        {"  ", true, "/w"},
        {".", true, "/w"},
        {"./", false, "/w"},
        {"..cache", false, "error: path is outside the project root"},
        {"dir/..cache", false, "/w/dir/..cache"},
        {"a//b/./c/", false, "/w/a/b/c"},
    };
    for (const auto& [path, allowEmpty, expected] : cases) EXPECT_EQ(resolved("/w", path, allowEmpty), expected) << path;
    EXPECT_EQ(resolved("/", "etc", false), "/etc");
}

TEST(PathRules, EditPathsAndRelativePaths) {
    EXPECT_EQ(resolveEditPath("/w", "."), "/w");
    EXPECT_EQ(resolveEditPath("/w", "a/../b"), "/w/b");
    for (const std::string path : {"a/../../b", "../w2/x"}) {
        const auto failure = failureOf([&] { resolveEditPath("/w", path); });
        EXPECT_EQ(failure.message, "path escapes workspace root") << path;
        EXPECT_EQ(failure.code, "INVALID_ARGUMENT");
    }
    for (const std::string path : {"", "   ", "/etc/hosts", "~/x"})
        EXPECT_EQ(failureOf([&] { resolveEditPath("/w", path); }).message,
                  "path must be a non-empty repo-relative string")
            << path;

    EXPECT_EQ(relativePath("/w", "/w"), "");
    EXPECT_EQ(relativePath("/w/a/b", "/w/c"), "../../c");
    EXPECT_EQ(relativePath("/w/", "/w//src/./x"), "src/x");
    EXPECT_EQ(relativePath("/w/a", "/w"), "..");
    // The same name in composed and decomposed form is one component.
    EXPECT_EQ(relativePath("/w/caf\xc3\xa9", "/w/cafe\xcc\x81/x"), "x");
    EXPECT_EQ(standardizePath("a/../../b"), "../b");
    EXPECT_EQ(expandTildeAndStandardize("~/Projects/../Documents", "/home/u"), "/home/u/Documents");
    EXPECT_EQ(expandTildeAndStandardize("~root/x", "/home/u"), "/root/x");
}

TEST(DirectoryScanning, IgnorePatterns) {
    const std::vector<std::string> patterns = {"node_modules", "*.log", "tmp*", "*cache*"};
    for (const std::string name : {"node_modules", "error.log", "tmpfile", ".cache-dir"})
        EXPECT_TRUE(matchesIgnorePattern(name, patterns)) << name;
    EXPECT_FALSE(matchesIgnorePattern("README.md", patterns));
    EXPECT_TRUE(matchesIgnorePattern("anything", {"*"}));
    EXPECT_TRUE(matchesIgnorePattern("anything", {"**"}));
    EXPECT_FALSE(matchesIgnorePattern("ab", {"a*b"}));
    EXPECT_TRUE(matchesIgnorePattern("a*b", {"a*b"}));
    EXPECT_FALSE(matchesIgnorePattern("Node_Modules", patterns));
}

TEST(DirectoryScanning, GitOriginsFromConfigText) {
    tamzil::testing::TemporaryDirectory folder;
    const auto origin = [&](const std::string& config) -> std::string {
        writeFile(folder.path(), ".git/config", config);
        const auto repo = readGitOrigin(folder.path().string());
        return repo ? repo->owner() + "/" + repo->name() : "none";
    };
    EXPECT_EQ(origin("[remote \"origin\"]\n\turl = git@github.com:acme/shop.git\n"), "acme/shop");
    EXPECT_EQ(origin("[remote \"origin\"]\n  url = https://github.com/acme/shop\n"), "acme/shop");
    EXPECT_EQ(origin("[remote \"origin\"]\nurl=ssh://git@host.example:2222/acme/shop.git\n"), "acme/shop");
    EXPECT_EQ(origin("[remote \"origin\"]\nurl = shop\n[remote \"other\"]\nurl = git@x:a/b\n"), "none");
    EXPECT_EQ(origin("[remote \"upstream\"]\nurl = git@x:up/stream\n[remote \"origin\"]\nurl = git@x:acme/shop\n"),
              "acme/shop");
    EXPECT_EQ(origin("[remote \"origin\"]\r\nurl = git@x:acme/shop\r\n"), "none");
    EXPECT_EQ(origin("[core]\nbare = false\n"), "none");

    // A real repository made by git, found from a folder below it.
    makeGitRepository(folder.path() / "app", "git@github.com:acme/web.git");
    writeFile(folder.path(), "app/src/.env", "A=1\n");
    EXPECT_EQ(findGitRoot((folder.path() / "app/src").string()), (folder.path() / "app").string());
    const auto repo = readGitOrigin((folder.path() / "app").string());
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->owner() + "/" + repo->name(), "acme/web");
}

TEST(DirectoryScanning, EnvironmentFilesOfOneFolderAndCounts) {
    tamzil::testing::TemporaryDirectory folder;
    for (const std::string name : {".env", ".env.local", ".env.example", "env.txt", ".envrc", ".env.Example"})
        writeFile(folder.path(), name, "x");
    std::filesystem::create_directories(folder.path() / "node_modules");
    std::filesystem::create_directories(folder.path() / ".github");
    std::filesystem::create_directories(folder.path() / "empty");
    std::filesystem::create_directory_symlink(folder.path() / ".github", folder.path() / "link");
    auto result = scanEnvDirectory(folder.path().string());
    for (auto& path : result.envFiles) path = std::filesystem::path(path).filename();
    for (auto& path : result.subfolders) path = std::filesystem::path(path).filename();
    std::sort(result.envFiles.begin(), result.envFiles.end());
    std::sort(result.subfolders.begin(), result.subfolders.end());
    EXPECT_EQ(result.envFiles, (std::vector<std::string>{".env", ".env.Example", ".env.local", ".envrc"}));
    EXPECT_EQ(result.subfolders, (std::vector<std::string>{".github", "empty"}));
    EXPECT_EQ(countDirectoryEntries((folder.path() / "empty").string()), 0);
    EXPECT_EQ(countDirectoryEntries((folder.path() / "missing").string()), std::nullopt);
    EXPECT_TRUE(scanEnvDirectory((folder.path() / "missing").string()).envFiles.empty());
}

}  // namespace
}  // namespace tamzil::files::testing
