// SearchService over the real rg and over the built-in walk: arguments, outcomes, both engines alike, log lines.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Project/FallbackSearch.hpp"
#include "Tamzil_Host/Project/RipgrepMatchReader.hpp"
#include "Tamzil_Host/Project/SearchService.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"
#include "tests/support/HeldFifo.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>

namespace tamzil::project {
namespace {

namespace search = v1::search;
using testing::ProjectTest;
using testing::writeFile;

const std::filesystem::path debianRipgrep = "/usr/bin/rg";

// One file's matches as comparable text: "line:start-end snippet" per range.
std::map<std::string, std::vector<std::string>> byPath(const search::SearchResponse& response) {
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& file : response.results()) {
        auto& lines = files[file.path()];
        for (const auto& match : file.matches())
            for (const auto& range : match.ranges())
                lines.push_back(std::to_string(range.source().start_line()) + ":" +
                                std::to_string(range.source().start_col()) + "-" +
                                std::to_string(range.source().end_col()) + " " + match.snippet());
    }
    return files;
}

using namespace std::string_view_literals;

class SearchServiceTest : public ProjectTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(debianRipgrep)) << "ripgrep is not installed (scripts/setup.sh)";
        write("src/app.ts", "const greeting = 'hello';\nexport function Hello() {}\nhello_world();\n");
        write("src/util/strings.ts", "// h\xc3\xa9llo w\xc3\xb6rld\nconst say = \"hello there\";\n");
        write("docs/README.md", "# Hello\nSay hello to the docs.\n");
        write("notes.txt", "nothing here\r\nhello again\r\n");
        write("data/emoji.txt", "\xf0\x9f\x98\x80 hello \xf0\x9f\x98\x80 hello\n");
    }

    std::shared_ptr<SearchService> service(std::optional<std::filesystem::path> rg = debianRipgrep) {
        return SearchService::create(pool.get_executor(), logger, [rg] { return rg; });
    }

    search::SearchRequest request(std::string pattern) {
        search::SearchRequest made;
        made.mutable_workspace()->set_cwd(root());
        made.set_pattern(std::move(pattern));
        made.set_case_sensitive(true);
        return made;
    }

    search::SearchResponse run(const std::shared_ptr<SearchService>& engine, search::SearchRequest req) {
        return io.run(engine->search(std::move(req)));
    }

    host::BrokerError failure(const std::shared_ptr<SearchService>& engine, search::SearchRequest req) {
        try {
            run(engine, std::move(req));
        } catch (const host::BrokerError& error) {
            return error;
        }
        throw std::runtime_error("search succeeded");
    }

    tamzil::testing::IoThread io;
};

TEST_F(SearchServiceTest, ContentModeOnRipgrepReportsUtf16Columns) {
    auto req = request("w\xc3\xb6rld");
    const auto response = run(service(), req);
    ASSERT_EQ(response.results_size(), 1);
    EXPECT_EQ(response.results(0).path(), "src/util/strings.ts");
    const auto& range = response.results(0).matches(0).ranges(0);
    EXPECT_EQ(range.source().start_col(), 9u);
    EXPECT_EQ(range.source().end_col(), 14u);
    EXPECT_EQ(response.results(0).matches(0).snippet(), "// h\xc3\xa9llo w\xc3\xb6rld");

    const auto emoji = run(service(), request("hello"));
    const auto files = byPath(emoji);
    EXPECT_EQ(files.at("data/emoji.txt"),
              (std::vector<std::string>{"0:3-8 \xf0\x9f\x98\x80 hello \xf0\x9f\x98\x80 hello",
                                        "0:12-17 \xf0\x9f\x98\x80 hello \xf0\x9f\x98\x80 hello"}));
    EXPECT_EQ(files.at("notes.txt"), (std::vector<std::string>{"1:0-5 hello again"}));
}

TEST_F(SearchServiceTest, OptionsBecomeRipgrepArguments) {
    auto req = request("hello");
    req.set_is_regex(false);
    req.set_whole_word(true);
    req.set_case_sensitive(false);
    *req.add_include_globs() = "*.ts";
    *req.add_include_globs() = "";
    *req.add_exclude_globs() = "src/util/**";
    EXPECT_EQ(ripgrepContentArguments(req),
              (std::vector<std::string>{"--json", "--no-config", "--no-messages", "--fixed-strings", "--ignore-case",
                                        "--word-regexp", "--glob", "*.ts", "--glob", "!src/util/**", "-e", "hello"}));
    const auto response = run(service(), req);
    const auto files = byPath(response);
    ASSERT_EQ(files.size(), 1u);
    // Whole words without case: "Hello" and "hello" count, "hello_world" does not.
    EXPECT_EQ(files.at("src/app.ts").size(), 2u);

    req.set_mode(search::SearchRequest::FILENAME);
    EXPECT_EQ(ripgrepFilenameArguments(req),
              (std::vector<std::string>{"--files", "--null", "--no-config", "--no-messages", "--glob", "*.ts", "--glob",
                                        "!src/util/**"}));
}

TEST_F(SearchServiceTest, FilenameModeMatchesPathsAndStopsAtTheLimit) {
    auto req = request("S");
    req.set_mode(search::SearchRequest::FILENAME);
    req.set_case_sensitive(false);
    req.set_max_results(2);
    const auto response = run(service(), req);
    EXPECT_EQ(response.results_size(), 2);
    EXPECT_TRUE(response.truncated());

    auto regex = request("^src/.*\\.ts$");
    regex.set_mode(search::SearchRequest::FILENAME);
    regex.set_is_regex(true);
    std::vector<std::string> paths;
    const auto matched = run(service(), regex);
    for (const auto& file : matched.results()) paths.push_back(file.path());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"src/app.ts", "src/util/strings.ts"}));

    search::SearchRequest listed;
    listed.set_pattern(".ts");
    listed.set_case_sensitive(true);
    const auto fromListing = ripgrepFilenameResults("./a.ts\0b.ts\0\0bad\xff.ts\0c.js\0"sv, listed, 10);
    ASSERT_EQ(fromListing.results_size(), 2);
    EXPECT_EQ(fromListing.results(0).path(), "a.ts");
    // Past the reply's byte budget the listing stops, truncated: "a.ts" fills 6 of the 10 bytes.
    const auto budgeted = ripgrepFilenameResults("a.ts\0b.ts\0"sv, listed, 10, SearchReplyBudget(10));
    ASSERT_EQ(budgeted.results_size(), 1);
    EXPECT_TRUE(budgeted.truncated());
    EXPECT_LE(budgeted.ByteSizeLong(), 10u);
    auto invalid = listed;
    invalid.set_is_regex(true);
    invalid.set_pattern("(");
    EXPECT_EQ(ripgrepFilenameResults("", invalid, 10).results_size(), 0);
    EXPECT_THROW(ripgrepFilenameResults("a\0"sv, invalid, 10), host::BrokerError);
}

// A name may hold a line feed: rg's listing ends each name with a NUL, so the file comes back
// whole, not as two names that do not exist.
TEST_F(SearchServiceTest, AFileNamedWithALineFeedIsFoundWhole) {
    write("odd/a\nb.txt", "x");
    auto req = request("b.txt");
    req.set_mode(search::SearchRequest::FILENAME);
    for (const auto& engine : {service(), service(std::nullopt)}) {
        const auto found = run(engine, req);
        std::vector<std::string> paths;
        for (const auto& file : found.results()) paths.push_back(file.path());
        EXPECT_EQ(paths, (std::vector<std::string>{"odd/a\nb.txt"}));
    }
}

TEST_F(SearchServiceTest, TheBuiltInWalkAgreesWithRipgrep) {
    struct Case {
        std::string pattern;
        bool regex, caseSensitive, wholeWord;
        std::vector<std::string> includes;
    };
    const std::vector<Case> cases = {{"hello", false, true, false, {}},     {"hello", false, false, true, {}},
                                     {"h.llo", true, true, false, {}},      {"w\xc3\xb6rld", false, true, false, {}},
                                     {"hello", false, true, false, {"*.ts"}}, {"^say", true, false, false, {}}};
    for (const auto& c : cases) {
        auto req = request(c.pattern);
        req.set_is_regex(c.regex);
        req.set_case_sensitive(c.caseSensitive);
        req.set_whole_word(c.wholeWord);
        for (const auto& glob : c.includes) *req.add_include_globs() = glob;
        const auto withRipgrep = run(service(), req);
        const auto withWalk = run(service(std::nullopt), req);
        EXPECT_EQ(byPath(withWalk), byPath(withRipgrep)) << c.pattern;
    }
}

TEST_F(SearchServiceTest, RequestChecksComeFirst) {
    auto empty = request("");
    auto error = failure(service(), empty);
    EXPECT_EQ(error.message(), "search pattern is required");
    EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
    empty.mutable_workspace()->set_cwd(root() + "/missing");
    error = failure(service(), empty);
    EXPECT_EQ(error.message(), "workspace cwd does not exist: " + root() + "/missing");
    EXPECT_EQ(SearchService::resultLimit(search::SearchRequest()), 1000);
}

TEST_F(SearchServiceTest, RipgrepStatusesOutsideZeroAndOneFailTheSearch) {
    auto invalid = request("(");
    invalid.set_is_regex(true);
    auto error = failure(service(), invalid);
    EXPECT_TRUE(error.message().starts_with("ripgrep failed: ")) << error.message();
    EXPECT_EQ(error.code(), bus::BusErrorCode::internalError);

    const auto fake = workspace.path() / "fake-rg";
    writeFile(workspace.path(), "fake-rg", "#!/bin/sh\necho boom >&2\nexit 3\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    error = failure(service(fake), request("x"));
    EXPECT_EQ(error.message(), "ripgrep failed: boom\n");
    error = failure(service(workspace.path() / "no-such-rg"), request("x"));
    EXPECT_TRUE(error.message().starts_with("ripgrep failed: cannot start")) << error.message();

    EXPECT_EQ(run(service(), request("absent-everywhere")).results_size(), 0);
}

// rg's output is read as it comes and set aside past the limit: the answer is
// the one the whole output gives, over several pipe chunks.
TEST_F(SearchServiceTest, ALimitedSearchAnswersAsTheWholeOutputDoes) {
    std::string many;
    for (int line = 0; line < 300; ++line) many += std::string(line % 7 * 90, ' ') + "hit_token " + std::to_string(line) + "\n";
    write("many.txt", many);
    for (const std::uint32_t limit : {1u, 150u, 299u, 300u, 301u}) {
        auto req = request("hit_token");
        req.set_max_results(limit);
        const auto whole = host::ProcessRunner::runBlocking(debianRipgrep, ripgrepContentArguments(req),
                                                            {.cwd = std::filesystem::path(root()), .env = std::nullopt});
        ASSERT_GT(whole.stdout.size(), 65536u);
        const auto expected = collectRipgrepMatches(whole.stdout, limit);
        const auto response = run(service(), req);
        EXPECT_EQ(response.SerializeAsString(), expected.SerializeAsString()) << limit;
        EXPECT_EQ(response.truncated(), limit < 300) << limit;
    }
}

// rg's threads finish files in any order, so two runs of one search are compared
// file by file.
search::SearchResponse filesByPath(search::SearchResponse response) {
    std::sort(response.mutable_results()->begin(), response.mutable_results()->end(),
              [](const search::FileMatch& a, const search::FileMatch& b) { return a.path() < b.path(); });
    return response;
}

// The fs.search entry sends protobuf's own encoding of the search's answer, on both
// engines and in both modes, also where the reply was written as rg's output came.
TEST_F(SearchServiceTest, TheEntrySendsTheEncodedAnswerOfTheSearch) {
    auto filenames = request("ts");
    filenames.set_mode(search::SearchRequest::FILENAME);
    auto limited = request("hello");
    limited.set_max_results(3);
    auto limitedNames = filenames;
    limitedNames.set_max_results(1);
    for (const auto& rg : {std::optional<std::filesystem::path>(debianRipgrep), std::optional<std::filesystem::path>()}) {
        for (const auto& req : {request("hello"), request("w\xc3\xb6rld"), limited, filenames, limitedNames}) {
            const auto entry = service(rg)->searchEntry();
            const auto reply = io.run(entry(req.SerializeAsString(), {}, "user"));
            search::SearchResponse sent;
            ASSERT_TRUE(sent.ParseFromString(reply.payload));
            EXPECT_EQ(sent.SerializeAsString(), reply.payload) << req.pattern() << rg.has_value();
            const auto direct = run(service(rg), req);
            EXPECT_EQ(sent.truncated(), direct.truncated()) << req.pattern() << rg.has_value();
            // Which files fill a limit depends on which rg finished first.
            if (!direct.truncated())
                EXPECT_EQ(filesByPath(sent).SerializeAsString(), filesByPath(direct).SerializeAsString())
                    << req.pattern() << rg.has_value();
            EXPECT_TRUE(reply.headers.empty());
        }
    }
    const auto entry = service()->searchEntry();
    try {
        io.run(entry(request("").SerializeAsString(), {}, "user"));
        FAIL() << "an empty pattern was searched";
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "search pattern is required");
    }
    EXPECT_ANY_THROW(io.run(entry(std::string("\xff\xff\xff"), {}, "user")));
}

// A search whose reply would pass the bus's reply limit stops short of it, truncated, on both engines.
TEST_F(SearchServiceTest, AReplyPastTheBusLimitStopsTruncatedBelowIt) {
    // Two files under the walk's size limit whose lines make about 7.5 MiB of snippets.
    const std::string line = "needle " + std::string(990, 'z') + "\n";
    std::string text;
    while (text.size() + line.size() <= 4 * 1024 * 1024 - 64 * 1024) text += line;
    write("big/one.txt", text);
    write("big/two.txt", text);
    auto req = request("needle");
    req.set_max_results(100000);
    for (const auto& rg : {std::optional<std::filesystem::path>(debianRipgrep), std::optional<std::filesystem::path>()}) {
        const auto response = run(service(rg), req);
        const std::size_t bytes = response.ByteSizeLong();
        EXPECT_TRUE(response.truncated()) << rg.has_value();
        EXPECT_LE(bytes, 6291456u) << rg.has_value();
        EXPECT_GT(bytes, 6291456u - 2 * line.size()) << rg.has_value();
    }
}

// Reaching the limit does not end rg: its status still decides the search.
TEST_F(SearchServiceTest, AFailureAfterTheLimitStillFailsTheSearch) {
    const std::string record =
        R"({"type":"match","data":{"path":{"text":"a"},"lines":{"text":"x\n"},"line_number":1,"submatches":[{"start":0,"end":1}]}})";
    writeFile(workspace.path(), "late-failing-rg",
              "#!/bin/sh\nfor i in 1 2 3; do echo '" + record + "'; done\nsleep 0.1\necho late >&2\nexit 2\n");
    std::filesystem::permissions(workspace.path() / "late-failing-rg", std::filesystem::perms::owner_all);
    auto req = request("x");
    req.set_max_results(1);
    const auto error = failure(service(workspace.path() / "late-failing-rg"), req);
    EXPECT_EQ(error.message(), "ripgrep failed: late\n");
    EXPECT_EQ(error.code(), bus::BusErrorCode::internalError);
}

TEST_F(SearchServiceTest, LocatesRipgrepFromTheEnvironmentFirst) {
    writeFile(workspace.path(), "plain-file", "not a program");
    ::setenv("TAMZIL_RG_PATH", (workspace.path() / "plain-file").c_str(), 1);
    EXPECT_EQ(ripgrepCandidates().front(), workspace.path() / "plain-file");
    EXPECT_EQ(locateRipgrep(), std::optional<std::filesystem::path>(debianRipgrep));
    const auto fake = workspace.path() / "my-rg";
    writeFile(workspace.path(), "my-rg", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    ::setenv("TAMZIL_RG_PATH", fake.c_str(), 1);
    EXPECT_EQ(locateRipgrep(), std::optional<std::filesystem::path>(fake));
    ::unsetenv("TAMZIL_RG_PATH");
}

// The real look-up, from searches on the test's loop: it runs once, off the loop, and again only
// after the rg it found could not be started.
TEST_F(SearchServiceTest, LooksRipgrepUpOnceOffTheLoopAndAgainWhenItCannotStart) {
    const auto linked = workspace.path() / "linked-rg";
    std::filesystem::create_symlink(debianRipgrep, linked);
    ::setenv("TAMZIL_RG_PATH", linked.c_str(), 1);
    std::atomic<int> lookUps{0};
    const auto engine = SearchService::create(pool.get_executor(), logger, [&lookUps] {
        ++lookUps;
        return locateRipgrep();
    });
    EXPECT_EQ(run(engine, request("hello")).results_size(), 5);
    EXPECT_EQ(run(engine, request("hello")).results_size(), 5);
    EXPECT_EQ(lookUps.load(), 1);
    std::filesystem::remove(linked);
    EXPECT_TRUE(failure(engine, request("hello")).message().starts_with("ripgrep failed: "));
    EXPECT_EQ(lookUps.load(), 1);
    EXPECT_EQ(run(engine, request("hello")).results_size(), 5);
    EXPECT_EQ(lookUps.load(), 2);
    ::unsetenv("TAMZIL_RG_PATH");
}

TEST_F(SearchServiceTest, LogsTheEngineAndTheMissingRipgrepWarning) {
    run(service(), request("hello"));
    auto fallbackRequest = request("hello");
    fallbackRequest.set_mode(static_cast<search::SearchRequest::Mode>(7));
    run(service(std::nullopt), fallbackRequest);
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("[search] fs.search {\"engine\":\"ripgrep\",\"mode\":\"content\",\"ms\":\""))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(",\"files\":\"5\",\"truncated\":\"false\"}")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[search] ripgrep (rg) was not found")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("{\"root\":\"" + std::regex_replace(root(), std::regex("/"), "\\/") + "\"}"))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with(
        "[search] fs.search {\"engine\":\"fallback-walk\",\"mode\":\"UNRECOGNIZED(7)\"")) << lines[2];
}

TEST_F(SearchServiceTest, ASlowSearchLeavesTheIoThreadFree) {
    const auto slow = workspace.path() / "slow-rg";
    // The search ends only once the test lets it.
    const auto release = workspace.path() / "release";
    writeFile(workspace.path(), "slow-rg", "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\nexit 1\n");
    std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
    auto engine = service(slow);
    auto pending = boost::asio::co_spawn(io.context(), engine->search(request("x")), boost::asio::use_future);
    bool answered = false;
    try {
        io.run([]() -> boost::asio::awaitable<int> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return 0;
        }());
        answered = true;
    } catch (const std::exception&) {
    }
    const bool stillSearching = pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    writeFile(workspace.path(), "release", "");
    // The I/O thread answered while the search still ran.
    EXPECT_TRUE(answered) << "the I/O thread is held";
    EXPECT_TRUE(stillSearching);
    EXPECT_EQ(pending.get().results_size(), 0);
}

// Filename searches whose rg waits on a FIFO the test holds, as many as the pool has threads:
// the pool still runs other work meanwhile, and each search answers once its rg has ended.
TEST_F(SearchServiceTest, FilenameSearchesWaitingOnRipgrepHoldNoPoolThread) {
    // rg's time-out never comes while the test holds the searches.
    platform::TimerClock::Hold clock;
    tamzil::testing::HeldFifo fifo(workspace.path());
    const auto held = workspace.path() / "held-rg";
    writeFile(workspace.path(), "held-rg", "#!/bin/sh\n" + fifo.readingCommand() + " >/dev/null\nprintf './src/app.ts\\0'\n");
    std::filesystem::permissions(held, std::filesystem::perms::owner_all);
    auto engine = service(held);
    auto filenames = request("app");
    filenames.set_mode(search::SearchRequest::FILENAME);
    std::vector<std::future<search::SearchResponse>> searches;
    for (int i = 0; i < 2; ++i)
        searches.push_back(boost::asio::co_spawn(io.context(), engine->search(filenames), boost::asio::use_future));
    const bool allIn = io.run(fifo.untilIn(2));
    EXPECT_TRUE(allIn);

    std::promise<void> ran;
    boost::asio::post(pool, [&ran] { ran.set_value(); });
    const bool poolFree = ran.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool stillSearching = searches[1].wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    fifo.release();
    EXPECT_TRUE(poolFree) << "the searches hold the pool's threads";
    EXPECT_TRUE(stillSearching);
    for (auto& pending : searches) {
        const auto found = pending.get();
        ASSERT_EQ(found.results_size(), 1);
        EXPECT_EQ(found.results(0).path(), "src/app.ts");
    }
}

}  // namespace
}  // namespace tamzil::project
