// The used unpair statements' file: its bound, and what a damaged one costs.
#include "Tamzil_Host/Identity/UsedUnpairStatements.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace tamzil::identity {
namespace {

std::string digest(int i) { return UsedUnpairStatements::digestOf("tamzil-unpair-v1|u|h|d", "signature-" + std::to_string(i)); }

class UsedUnpairStatementsTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    std::filesystem::path file = folder.path() / UsedUnpairStatements::fileName;
};

// Only the signature's r half counts: its s half flipped makes another valid signature of the same statement.
TEST_F(UsedUnpairStatementsTest, TheDigestIsOfTheStatementAndTheSignaturesFirstHalf) {
    const std::string r(32, 'r');
    EXPECT_EQ(UsedUnpairStatements::digestOf("s", r + std::string(32, 'a')), UsedUnpairStatements::digestOf("s", r + std::string(32, 'b')));
    EXPECT_NE(UsedUnpairStatements::digestOf("s", r), UsedUnpairStatements::digestOf("t", r));
    EXPECT_NE(UsedUnpairStatements::digestOf("s", r), UsedUnpairStatements::digestOf("s", std::string(32, 'x')));
}

TEST_F(UsedUnpairStatementsTest, TheLastThousandAreKeptAndReadBackTheOldestDropped) {
    const int total = static_cast<int>(UsedUnpairStatements::maxKept) + 5;
    {
        UsedUnpairStatements used(file, captured.log());
        for (int i = 0; i < total; ++i) used.record(digest(i));
        EXPECT_FALSE(used.contains(digest(4)));
        EXPECT_TRUE(used.contains(digest(5)));
    }
    struct stat facts {};
    ASSERT_EQ(::stat(file.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(facts.st_size), UsedUnpairStatements::maxKept * 65);
    UsedUnpairStatements reread(file, captured.log());
    EXPECT_FALSE(reread.contains(digest(4)));
    EXPECT_TRUE(reread.contains(digest(5)));
    EXPECT_TRUE(reread.contains(digest(total - 1)));
}

// A damaged file is kept aside, never overwritten, and said; what it held is no longer known.
TEST_F(UsedUnpairStatementsTest, ADamagedFileIsMovedAsideAndSaid) {
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"a line that is no digest", digest(1) + "\nnot a digest\n", "holds a line that is no digest"},
        {"too large", std::string(UsedUnpairStatements::maxFileBytes + 1, 'a'), "is larger than 131072 bytes"},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.bytes;
        UsedUnpairStatements used(file, captured.log());
        EXPECT_FALSE(used.contains(digest(1))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
        const auto lines = captured.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(std::string(UsedUnpairStatements::fileName) + " " + c.reason + "; kept as "),
                  std::string::npos)
            << lines.back();
        used.record(digest(2));
        EXPECT_TRUE(UsedUnpairStatements(file, captured.log()).contains(digest(2))) << c.name;
        std::filesystem::remove(file);
    }
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.path().filename().string().starts_with(std::string(UsedUnpairStatements::fileName) + ".unreadable-")) ++aside;
    EXPECT_EQ(aside, 2u);
}

// A folder in its place is no regular file: set aside likewise, not read.
TEST_F(UsedUnpairStatementsTest, AFolderInItsPlaceIsSetAside) {
    std::filesystem::create_directories(file);
    UsedUnpairStatements used(file, captured.log());
    EXPECT_FALSE(used.contains(digest(1)));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(captured.lines().back().find("is not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace tamzil::identity
