// The git runner's result rules, the parsers of git's listings, remote URLs and pushed-code pieces.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Git/BlobBatchReader.hpp"
#include "Tamzil_Host/Git/ChangeSummaries.hpp"
#include "Tamzil_Host/Git/GitCommands.hpp"
#include "Tamzil_Host/Git/PushedCodeReporter.hpp"
#include "Tamzil_Host/Git/RemoteUrl.hpp"
#include "tests/Tamzil_Host/Git/GitTestSupport.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::string_literals;
namespace tt = tamzil::testing;
namespace host = tamzil::host;
namespace bus = tamzil::bus;
namespace v1 = tamzil::v1;
using namespace tamzil::git;
using tt::git;
using tt::makeRepository;
using tt::writeFile;

class GitRunner : public tt::GitHomeTest {};
class RemoteUrls : public tt::GitHomeTest {};
class ChangeListings : public tt::GitHomeTest {};
class BlobBatchReader : public tt::GitHomeTest {};
class PushedCode : public tt::GitHomeTest {};

std::string failureOf(tt::IoThread& io, boost::asio::awaitable<std::string> run) {
    try {
        io.run(std::move(run));
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.code(), bus::BusErrorCode::internalError);
        return error.message();
    }
    ADD_FAILURE() << "the run did not fail";
    return {};
}

TEST_F(GitRunner, FindsGitAndWordsEveryForm) {
    tt::TemporaryDirectory folder;
    EXPECT_EQ(gitExecutablePath({folder.path() / "none", folder.path() / "neither"}), "/usr/bin/git");
    const auto fake = folder.path() / "git";
    writeFile(fake, "#!/bin/sh\n");
    EXPECT_EQ(gitExecutablePath({folder.path() / "none"}), "/usr/bin/git");
    ::chmod(fake.c_str(), 0755);
    EXPECT_EQ(gitExecutablePath({folder.path() / "none", fake}), fake);
    EXPECT_EQ(gitExecutablePath(), "/usr/bin/git");

    tt::IoThread io;
    const auto repo = makeRepository(folder.path() / "repo");
    EXPECT_EQ(io.run(runGit({"rev-parse", "--abbrev-ref", "HEAD"}, repo)), "main");
    EXPECT_EQ(io.run(runGitRaw({"rev-parse", "--abbrev-ref", "HEAD"}, repo)), "main\n");
    writeFile(repo / "new file.txt", "x");
    EXPECT_EQ(io.run(runGitRaw({"ls-files", "--others", "-z"}, repo)), ("new file.txt\0"s));
    EXPECT_EQ(io.run(listUntrackedFiles(repo, {})), std::vector<std::string>{"new file.txt"});
    EXPECT_TRUE(io.run(listUntrackedFiles(folder.path(), {})).empty());  // not a repository

    // git's own words, and a fixed text when it says nothing.
    EXPECT_NE(failureOf(io, runGit({"rev-parse", "--verify", "nothing-here"}, repo)), "");
    EXPECT_EQ(failureOf(io, runGit({"rev-parse", "--verify", "--quiet", "nothing-here"}, repo)),
              "git rev-parse --verify --quiet nothing-here failed (exit 1)");
    EXPECT_EQ(failureOf(io, runGitRaw({"config", "--get", "no.such"}, repo)), "git config --get no.such failed (exit 1)");
    EXPECT_EQ(failureOf(io, runGitNetwork({"config", "--get", "no.such"}, repo)), "git config failed (exit 1)");
    EXPECT_EQ(failureOf(io, runGitNetwork({"fetch", "https://user:secret@127.0.0.1:9/x.git"}, repo)).find("secret"),
              std::string::npos);

    EXPECT_FALSE(io.run(hasStagedChanges(repo)));
    git(repo, {"add", "new file.txt"});
    EXPECT_TRUE(io.run(hasStagedChanges(repo)));
    EXPECT_THROW(io.run(hasStagedChanges(folder.path())), host::BrokerError);

    const auto missing = io.run(runGitCapturing({"config", "--get", "no.such"}, repo));
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.output, "");
    EXPECT_EQ(missing.error, "git config --get no.such exited 1");
    const auto fatal = io.run(runGitCapturing({"rev-parse", "--verify", "nothing-here"}, repo));
    EXPECT_FALSE(fatal.success);
    EXPECT_EQ(fatal.output, fatal.error);
    EXPECT_NE(fatal.error.find("fatal"), std::string::npos);
    const auto fine = io.run(runGitCapturing({"rev-parse", "--abbrev-ref", "HEAD"}, repo));
    EXPECT_TRUE(fine.success);
    EXPECT_EQ(fine.output, "main");
    EXPECT_EQ(fine.error, "");

    // A launch failure is a failed run with its description, never a success.
    const auto launch = executeGit({"status"}, folder.path() / "no-such-folder", std::nullopt, std::chrono::seconds(5));
    EXPECT_EQ(launch.exitCode, -1);
    EXPECT_FALSE(launch.stderr.empty());
}

TEST_F(GitRunner, RedactsUserInformationOfHttpsUrls) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"fatal: https://x-access-token:ghs_abc@github.com/a/b.git not found", "fatal: https://github.com/a/b.git not found"},
        {"https://u:p@h/x and https://v:q@k/y", "https://h/x and https://k/y"},
        {"see https://github.com/a@b/c", "see https://github.com/a@b/c"},
        {"plain text", "plain text"}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(redactCredentials(text), expected) << text;
}

TEST_F(RemoteUrls, BothParsersAsTheCallersNeedThem) {
    EXPECT_EQ(parseRemoteURL(std::string("git@github.com:team/app.git")), (RemoteLocation{"github.com", "team", "app"}));
    EXPECT_EQ(parseRemoteURL(std::string("git@gitlab.com:group/sub/app.git")), (RemoteLocation{"gitlab.com", "group", "sub/app"}));
    EXPECT_EQ(parseRemoteURL(std::string("https://github.com/team/app.git/")), (RemoteLocation{"github.com", "team", "app"}));
    EXPECT_EQ(parseRemoteURL(std::string("https://127.0.0.1:8443/team/app.git")), (RemoteLocation{"127.0.0.1", "team", "app"}));
    EXPECT_EQ(parseRemoteURL(std::string("https://github.com/app")), std::nullopt);
    EXPECT_EQ(parseRemoteURL(std::string(" \t")), std::nullopt);
    EXPECT_EQ(parseRemoteURL(std::nullopt), std::nullopt);
    EXPECT_EQ(parseRemoteURL(std::string("/srv/git/team/app.git")), std::nullopt);

    EXPECT_EQ(ownerAndRepoFromRemoteURL("https://user@github.com/team/app"), (OwnerAndRepo{"team", "app"}));
    EXPECT_EQ(ownerAndRepoFromRemoteURL("git@github.com:team/app.git\n"), (OwnerAndRepo{"team", "app"}));
    EXPECT_EQ(ownerAndRepoFromRemoteURL("git@host:app.git"), std::nullopt);
    EXPECT_EQ(ownerAndRepoFromRemoteURL("https://github.com/a/b/c.git"), (OwnerAndRepo{"b", "c"}));
    EXPECT_EQ(ownerAndRepoFromRemoteURL("https://github.com/app"), (OwnerAndRepo{"github.com", "app"}));
}

TEST_F(ChangeListings, ParsersReadGitsNulSeparatedForms) {
    using C = ChangeSummaries;
    const auto counts = C::parseNumstat(("3\t1\ta.txt\0-\t-\timg.png\0" "2\t0\t\0old.txt\0new.txt\0" "1\t1\0"s));
    EXPECT_EQ(counts.at("a.txt"), (LineCounts{3, 1, false}));
    EXPECT_EQ(counts.at("img.png"), (LineCounts{0, 0, true}));
    EXPECT_EQ(counts.at("new.txt"), (LineCounts{2, 0, false}));
    EXPECT_FALSE(counts.contains("old.txt"));
    EXPECT_EQ(counts.size(), 3u);
    const auto cut = C::parseNumstat(("1\t1\tx\0" "2\t0\t\0old.txt\0"s));
    EXPECT_EQ(cut.size(), 1u);
    EXPECT_TRUE(C::parseNumstat("").empty());

    const auto named = C::parseNameStatus(("M\0a\0R100\0old\0new\0C75\0src\0copy\0T\0t\0D\0gone\0"s));
    EXPECT_EQ(named, (std::vector<ChangeEntry>{{"modified", "a", std::nullopt}, {"renamed", "new", "old"},
                                               {"modified", "copy", "src"}, {"modified", "t", std::nullopt},
                                               {"removed", "gone", std::nullopt}}));

    const auto porcelain = C::parsePorcelainStatus(("?? n.txt\0!! ig\0 M m.txt\0R  b\0a\0abc\0AM x\0"s));
    EXPECT_EQ(porcelain, (std::vector<ChangeEntry>{{"added", "n.txt", std::nullopt}, {"modified", "m.txt", std::nullopt},
                                                   {"renamed", "b", "a"}, {"added", "x", std::nullopt}}));

    for (const auto& [code, word] : std::vector<std::pair<std::string, std::string>>{
             {"??", "untracked"}, {"AM", "added"}, {" D", "removed"}, {"RM", "renamed"}, {"UU", "modified"}, {"  ", "modified"}})
        EXPECT_EQ(C::statusLabel(code), word) << code;

    EXPECT_TRUE(C::binaryByExtension(".DS_Store"));
    EXPECT_TRUE(C::binaryByExtension("dir/IMAGE.PNG"));
    EXPECT_FALSE(C::binaryByExtension("dir.png/file"));
    EXPECT_FALSE(C::binaryByExtension("file."));
    EXPECT_FALSE(C::binaryByExtension("notes.md"));
}

TEST_F(GitRunner, OnlyTheRepositorysOwnFilterDriversAreSwitchedOff) {
    const auto listing = "global\0filter.lfs.clean\ngit-lfs clean -- %f\0local\0filter.a=b.c.clean\nx\0"
                         "worktree\0filter.w.process\ny\0local\0filter.a=b.c.required\ntrue\0local\0filter..clean\nz\0"s;
    EXPECT_EQ(repositoryFilterDrivers(listing), (std::vector<std::string>{"", "a=b.c", "w"}));
    const auto environment = withConfigEntries({{"GIT_CONFIG_COUNT", "1"}}, neutralFilters({"a=b.c"}));
    EXPECT_EQ(environment.at("GIT_CONFIG_COUNT"), "5");
    EXPECT_EQ(environment.at("GIT_CONFIG_KEY_1"), "filter.a=b.c.clean");
    EXPECT_EQ(environment.at("GIT_CONFIG_VALUE_1"), "");
    EXPECT_EQ(environment.at("GIT_CONFIG_KEY_4"), "filter.a=b.c.required");
    EXPECT_EQ(environment.at("GIT_CONFIG_VALUE_4"), "false");
}

TEST_F(ChangeListings, NumstatCountsAreHeldAtTheWiresCeiling) {
    constexpr std::int64_t ceiling = INT32_MAX;
    const std::vector<std::pair<std::string, LineCounts>> cases{
        {"9223372036854775807\t9223372036854775807\tf", {ceiling, ceiling, false}},
        {"99999999999999999999999\t1\tf", {ceiling, 1, false}},
        {"2147483648\t2147483647\tf", {ceiling, ceiling, false}},
        {"-5\t1\tf", {0, 0, true}},
        {"+5\t1\tf", {0, 0, true}}};
    for (const auto& [record, counts] : cases) {
        const auto parsed = ChangeSummaries::parseNumstat(record + '\0');
        ASSERT_TRUE(parsed.contains("f")) << record;
        EXPECT_EQ(parsed.at("f"), counts) << record;
    }
}

TEST_F(BlobBatchReader, ReadsManyBlobsThroughOneProcess) {
    tt::TemporaryDirectory folder;
    const auto repo = makeRepository(folder.path() / "repo");
    writeFile(repo / "b.txt", "no newline");
    writeFile(repo / "empty.txt", "");
    writeFile(repo / "pic.png", ("\x89PNG\r\n\x1a\n\xff\xfe"s));
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "more"});

    const auto texts = tamzil::git::BlobBatchReader::read(
        repo, {"HEAD:a.txt", "HEAD:gone.txt", "HEAD:b.txt", "HEAD:pic.png", "HEAD:empty.txt", "HEAD:bad\nname"});
    EXPECT_EQ(texts.at("HEAD:a.txt"), "one\ntwo\n");
    EXPECT_EQ(texts.at("HEAD:b.txt"), "no newline");
    EXPECT_EQ(texts.at("HEAD:empty.txt"), "");
    EXPECT_FALSE(texts.contains("HEAD:gone.txt"));
    EXPECT_FALSE(texts.contains("HEAD:pic.png"));
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_TRUE(tamzil::git::BlobBatchReader::read(repo, {}).empty());

    // An answer cut in the middle keeps the complete ones before it.
    const auto cut = tamzil::git::BlobBatchReader::splitAnswers("1111 blob 3\nabc\nx missing\n2222 blob 10\nshort", {"a", "x", "b"});
    EXPECT_EQ(cut, (std::map<std::string, std::string>{{"a", "abc"}}));
}

// No more of git's answers is kept than one reply carries: a blob past it, and what follows it,
// is absent as a missing one is, while those before it are read.
TEST_F(BlobBatchReader, KeepsNoMoreOfTheAnswersThanOneReplyCarries) {
    tt::TemporaryDirectory folder;
    const auto repo = makeRepository(folder.path() / "repo");
    writeFile(repo / "big.txt", std::string(tamzil::git::BlobBatchReader::answerLimit, 'x'));
    writeFile(repo / "after.txt", "after\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "big"});
    for (const bool awaited : {false, true}) {
        const std::vector<std::string> asked{"HEAD:a.txt", "HEAD:big.txt", "HEAD:after.txt"};
        tt::IoThread io;
        const auto texts = awaited ? io.run(tamzil::git::BlobBatchReader::readAsync(repo, asked))
                                   : tamzil::git::BlobBatchReader::read(repo, asked);
        EXPECT_EQ(texts.size(), 1u);
        EXPECT_TRUE(texts.contains("HEAD:a.txt"));
    }
}

TEST_F(PushedCode, CommitLogBucketsAndPushConfirmation) {
    const std::string sha(40, 'a');
    const std::string other(40, 'b');
    const std::string log = "\x1e" + sha + " 2024-03-01T23:30:00+02:00 Fix   the thing  \n\n" +
                            "12\t3\tsrc/app.ts\n5000\t0\tbig.txt\n-\t-\timage.png\n1\t1\tweb/package-lock.json\n"
                            "1\t1\tPods/Lib/x.h\n4\t4\tsrc/generated/x.ts\n2\t2\tsrc/generated_x/y.ts\n" +
                            "\x1e" + other + " 2024-03-02T01:30:00+02:00\n\n1\t1\tyarn.lock\n" +
                            "\x1e" + "abc1234 2024-03-02T01:30:00Z short id\n\n1\t1\tx.c\n" +
                            "\x1e" + sha + " 2024-03-02T01:30:00+02:00 " + std::string(200, 's') + "\n\n1\t0\tbuild\n";
    const auto buckets = PushedCodeReporter::parseCommitLog(log);
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].commit_sha(), sha);
    EXPECT_EQ(buckets[0].day(), "2024-03-01");
    EXPECT_EQ(buckets[0].lines_added(), 12 + 2000 + 2);
    EXPECT_EQ(buckets[0].lines_deleted(), 3 + 0 + 2);
    EXPECT_EQ(buckets[0].file_changes(), 3);
    EXPECT_EQ(buckets[0].subject(), "Fix   the thing");
    EXPECT_EQ(buckets[1].day(), "2024-03-01");
    EXPECT_EQ(buckets[1].subject(), std::string(120, 's'));

    EXPECT_EQ(PushedCodeReporter::utcDay("2024-03-02T01:30:00Z"), "2024-03-02");
    EXPECT_EQ(PushedCodeReporter::utcDay("2024-03-02T01:30:00.5Z"), std::nullopt);
    EXPECT_EQ(PushedCodeReporter::utcDay("yesterday"), std::nullopt);
    EXPECT_TRUE(PushedCodeReporter::isExcludedPath("a/b.min.js"));
    EXPECT_TRUE(PushedCodeReporter::isExcludedPath("api/v1/x.pb.go"));
    EXPECT_TRUE(PushedCodeReporter::isExcludedPath("DerivedData/x.c"));
    EXPECT_FALSE(PushedCodeReporter::isExcludedPath("build"));
    EXPECT_TRUE(PushedCodeReporter::isExcludedPath("build/out.js"));

    PushedCodeReporter::PushSnapshot snapshot;
    snapshot.ref = "refs/heads/main";
    snapshot.before = "1a2b3c4d5e";
    snapshot.after = "5d6e7f8a9b";
    EXPECT_TRUE(PushedCodeReporter::pushLineConfirms(" \trefs/heads/main:refs/heads/main\t1a2b3c4..5d6e7f8", snapshot));
    EXPECT_FALSE(PushedCodeReporter::pushLineConfirms("+\trefs/heads/main:refs/heads/main\t1a2b3c4...5d6e7f8 (forced update)", snapshot));
    EXPECT_FALSE(PushedCodeReporter::pushLineConfirms(" \trefs/heads/main:refs/heads/other\t1a2b3c4..5d6e7f8", snapshot));
    PushedCodeReporter::PushSnapshot fresh;
    fresh.ref = "refs/heads/feature";
    fresh.after = "5d6e7f8a9b";
    EXPECT_TRUE(PushedCodeReporter::pushLineConfirms("*\tHEAD:refs/heads/feature\t[new branch]", fresh));
    EXPECT_FALSE(PushedCodeReporter::pushLineConfirms("*\tHEAD:refs/heads/feature\t[new branch]", snapshot));
    EXPECT_EQ(PushedCodeReporter::authorFilter("a.b@x.com"), (Arguments{"--fixed-strings", "--author=<a.b@x.com>"}));
}

}  // namespace
