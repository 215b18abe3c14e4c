// Real repositories for the git service tests: a private HOME, git runs and small file helpers.
#pragma once

#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::testing {

// Fixtures whose cases run git derive from GitHomeTest: while the fixture's cases run,
// HOME, the XDG folders and the temporary folder point into one private folder, so git
// reads no system or user configuration of the machine. The variables are put back
// afterwards, as other fixtures of the same program expect the ones they started with.
class GitHomeTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        home_ = std::make_unique<TemporaryDirectory>();
        const auto home = home_->path();
        for (const auto* sub : {"config", "data", "cache", "tmp"}) std::filesystem::create_directories(home / sub);
        change("HOME", home.string());
        change("XDG_CONFIG_HOME", (home / "config").string());
        change("XDG_DATA_HOME", (home / "data").string());
        change("XDG_CACHE_HOME", (home / "cache").string());
        change("TMPDIR", (home / "tmp").string());
        change("GIT_CONFIG_NOSYSTEM", "1");
        change("GIT_TERMINAL_PROMPT", "0");
        change("GIT_DIR", std::nullopt);
        change("GIT_INDEX_FILE", std::nullopt);
    }
    static void TearDownTestSuite() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
        saved_.clear();
        home_.reset();
    }

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    static void change(const std::string& name, const std::optional<std::string>& value) {
        const char* before = std::getenv(name.c_str());
        saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
        set(name, value);
    }

    static inline std::unique_ptr<TemporaryDirectory> home_;
    static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline host::ProcessRunnerResult runGitIn(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    host::ProcessRunner::Options options;
    options.cwd = cwd;
    options.timeout = std::chrono::seconds(30);
    return host::ProcessRunner::runBlocking("/usr/bin/git", args, options);
}

// Runs git and fails the test when it fails; gives standard output untrimmed.
inline std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    const auto result = runGitIn(cwd, args);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_EQ(result.exitCode, 0) << "git " << joined << "in " << cwd << ": " << result.stderr;
    return result.stdout;
}

inline std::string gitLine(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    std::string text = git(cwd, args);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A repository on branch main with an identity and one commit of a.txt.
inline std::filesystem::path makeRepository(const std::filesystem::path& folder, bool withIdentity = true) {
    std::filesystem::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    git(folder, {"config", "commit.gpgsign", "false"});
    if (withIdentity) {
        git(folder, {"config", "user.name", "Test Person"});
        git(folder, {"config", "user.email", "test@example.com"});
    }
    writeFile(folder / "a.txt", "one\ntwo\n");
    git(folder, {"-c", "user.name=Seed", "-c", "user.email=seed@example.com", "add", "a.txt"});
    git(folder, {"-c", "user.name=Seed", "-c", "user.email=seed@example.com", "commit", "-q", "-m", "first"});
    return folder;
}

// A repository's own settings and hooks that would each start a program during a read:
// an fsmonitor hook, an external diff, a textconv, a required clean filter on every
// file (its driver's name holds "=" and "."), signature checks of a log (HEAD gets a signature header) and a hook that fires
// when an index is written. Each program leaves a line in the returned marker file.
inline std::filesystem::path plantProgramsInRepository(const std::filesystem::path& repository,
                                                       const std::filesystem::path& scratch) {
    const auto marker = scratch / "marker";
    const auto program = scratch / "program.sh";
    writeFile(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\nexec cat\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> settings{
        {"core.fsmonitor", program.string()},      {"diff.external", program.string()},
        {"diff.planted.textconv", program.string()}, {"filter.odd=name.x.clean", program.string()},
        {"filter.odd=name.x.smudge", program.string()}, {"filter.odd=name.x.required", "true"},
        {"log.showSignature", "true"},              {"gpg.program", program.string()}};
    for (const auto& [key, value] : settings) git(repository, {"config", key, value});
    writeFile(repository / ".git/info/attributes", "* filter=odd=name.x diff=planted\n");
    writeFile(repository / ".git/hooks/post-index-change", "#!/bin/sh\n'" + program.string() + "' hook </dev/null\n");
    std::filesystem::permissions(repository / ".git/hooks/post-index-change", std::filesystem::perms::owner_all);

    const std::string tree = gitLine(repository, {"rev-parse", "HEAD^{tree}"});
    const std::string parent = gitLine(repository, {"rev-parse", "HEAD"});
    host::ProcessRunner::Options options;
    options.cwd = repository;
    options.timeout = std::chrono::seconds(30);
    options.input = "tree " + tree + "\nparent " + parent + "\nauthor A <a@example.com> 1700000000 +0000\n" +
                    "committer A <a@example.com> 1700000000 +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n" +
                    " -----END PGP SIGNATURE-----\n\nsigned\n";
    const auto signedCommit =
        host::ProcessRunner::runBlocking("/usr/bin/git", {"hash-object", "-t", "commit", "-w", "--stdin"}, options);
    EXPECT_EQ(signedCommit.exitCode, 0) << signedCommit.stderr;
    git(repository, {"update-ref", "HEAD", signedCommit.stdout.substr(0, signedCommit.stdout.find('\n'))});
    std::filesystem::remove(marker);
    return marker;
}

// A bare repository made origin of the repository, main pushed with upstream.
inline std::filesystem::path addBareOrigin(const std::filesystem::path& repository, const std::filesystem::path& bare) {
    git(repository.parent_path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    git(repository, {"remote", "add", "origin", bare.string()});
    git(repository, {"push", "-q", "-u", "origin", "main"});
    return bare;
}

}  // namespace tamzil::testing
