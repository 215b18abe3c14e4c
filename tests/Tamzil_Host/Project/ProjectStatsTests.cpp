// Project statistics: what is counted, skipped and ignored, the limits, the order and the cache.
#include "Tamzil_Host/Project/ProjectStatsScanner.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

namespace tamzil::project {
namespace {

namespace proto = v1::project;
using testing::ProjectTest;

std::map<std::string, std::int64_t> linesByExtension(const proto::StatsResponse& response) {
    std::map<std::string, std::int64_t> lines;
    for (const auto& entry : response.extensions()) lines[entry.extension()] = entry.lines();
    return lines;
}

class ProjectStatsTest : public ProjectTest {};

TEST_F(ProjectStatsTest, CountsTextFilesAndSkipsBinaryIgnoredAndHiddenOnes) {
    write("a.txt", "a\nb");
    write("Makefile", "all:\n\tcc\n");
    write("app.TS", "x\n");
    write("src/app.ts", "y\nz\n");
    write("logo.png", "\x89PNG\n\n\n");
    std::string early(200, 'x');
    early[100] = '\0';
    write("early.txt", early);
    std::string late(10'000, 'x');
    late[9000] = '\0';
    write("late.txt", late + "\n");
    write(".gitignore", "generated/\n");
    write("generated/out.txt", "1\n2\n");
    write("node_modules/m/index.js", "1\n");
    write(".git/config", "1\n");
    write("a.css", "1\n2\n");
    write("a.scss", "1\n2\n");
    const auto response = ProjectStatsScanner::scan(root());
    EXPECT_EQ(linesByExtension(response), (std::map<std::string, std::int64_t>{
                                              {"", 2}, {"txt", 2}, {"ts", 3}, {"css", 2}, {"scss", 2}}));
    EXPECT_EQ(response.skipped_files(), 2);
    EXPECT_EQ(response.total_files(), 7);
    EXPECT_EQ(response.total_lines(), 11);
    EXPECT_FALSE(response.partial());
    std::vector<std::string> order;
    for (const auto& entry : response.extensions()) order.push_back(entry.extension());
    EXPECT_EQ(order, (std::vector<std::string>{"ts", "", "css", "scss", "txt"}));
}

TEST_F(ProjectStatsTest, LimitsMakeThePartialAnswer) {
    for (int i = 0; i < 12; ++i) write("f" + std::to_string(i) + ".txt", "x\n");
    ProjectStatsScanner::Limits limits;
    limits.files = 10;
    auto response = ProjectStatsScanner::scan(root(), limits);
    EXPECT_EQ(response.total_files(), 10);
    EXPECT_TRUE(response.partial());
    limits.files = 12;
    EXPECT_FALSE(ProjectStatsScanner::scan(root(), limits).partial());
    limits.bytes = 4;
    response = ProjectStatsScanner::scan(root(), limits);
    EXPECT_EQ(response.total_files(), 2);
    EXPECT_TRUE(response.partial());
    EXPECT_EQ(ProjectStatsScanner::scan(root() + "/missing").total_files(), 0);
}

// A file larger than what the scan may still read is passed over unread, not counted whole,
// and the answer says it is partial.
TEST_F(ProjectStatsTest, AFileLargerThanTheScanMayStillReadIsPassedOver) {
    write("small.txt", "x\n");
    write("big.txt", std::string(100, '\n'));
    ProjectStatsScanner::Limits limits;
    limits.bytes = 10;
    const auto response = ProjectStatsScanner::scan(root(), limits);
    EXPECT_EQ(response.total_files(), 1);
    EXPECT_EQ(response.total_lines(), 1);
    EXPECT_EQ(response.skipped_files(), 1);
    EXPECT_TRUE(response.partial());
}

TEST_F(ProjectStatsTest, AnswersFromTheCacheForSixtySeconds) {
    auto now = std::chrono::steady_clock::now();
    ProjectStatsScanner scanner(pool.get_executor(), [&now] { return now; });
    tamzil::testing::IoThread io;
    proto::StatsRequest request;
    request.mutable_workspace()->set_cwd(root());
    write("a.txt", "1\n");
    EXPECT_EQ(io.run(scanner.stats(request)).total_files(), 1);
    write("b.txt", "1\n");
    now += std::chrono::seconds(59);
    EXPECT_EQ(io.run(scanner.stats(request)).total_files(), 1);
    now += std::chrono::seconds(2);
    EXPECT_FALSE(scanner.cachedResponse(root()));
    EXPECT_EQ(io.run(scanner.stats(request)).total_files(), 2);

    request.mutable_workspace()->set_cwd(root() + "/nowhere");
    EXPECT_THROW(io.run(scanner.stats(request)), std::exception);
}

TEST_F(ProjectStatsTest, TheCacheKeepsAtMostItsCapacityOfRoots) {
    auto now = std::chrono::steady_clock::now();
    ProjectStatsScanner scanner(pool.get_executor(), [&now] { return now; });
    tamzil::testing::IoThread io;
    for (std::size_t i = 0; i <= ProjectStatsScanner::cacheCapacity; ++i) {
        const std::string folder = "r" + std::to_string(i);
        write(folder + "/a.txt", "x\n");
        proto::StatsRequest request;
        request.mutable_workspace()->set_cwd(root() + "/" + folder);
        io.run(scanner.stats(request));
        now += std::chrono::milliseconds(10);
    }
    EXPECT_FALSE(scanner.cachedResponse(root() + "/r0"));
    EXPECT_TRUE(scanner.cachedResponse(root() + "/r1"));
    EXPECT_TRUE(scanner.cachedResponse(root() + "/r" + std::to_string(ProjectStatsScanner::cacheCapacity)));
}

// A file name's bytes are the file system's, not always UTF-8; the answer must stay UTF-8.
TEST_F(ProjectStatsTest, ExtensionsThatAreNotUtf8AreRepaired) {
    write("a.\xff", "1\n");
    write("b.t\xc3", "1\n2\n");
    write("c.T\xc3\xa9", "1\n");
    const auto response = ProjectStatsScanner::scan(root());
    EXPECT_EQ(linesByExtension(response), (std::map<std::string, std::int64_t>{
                                              {"\xef\xbf\xbd", 1}, {"t\xef\xbf\xbd", 2}, {"t\xc3\xa9", 1}}));
    std::string bytes;
    EXPECT_TRUE(response.SerializeToString(&bytes));
}

}  // namespace
}  // namespace tamzil::project
