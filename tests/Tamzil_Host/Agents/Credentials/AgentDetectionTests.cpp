// Installed-agent detection: fake programs on a temporary home's path, its login shell, auth files and a real Secret Service.
#include "Tamzil_Host/Agents/Credentials/AgentDetection.hpp"
#include "tests/Platform/SecretServiceSession.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>


namespace tamzil::agents {
namespace {

using namespace std::chrono_literals;

class AgentDetectionTest : public ::testing::Test {
protected:
    // The login shell writes each command it is given to ~/shell-runs.
    void SetUp() override { home.writeFile(".zshrc", "print -r -- \"$ZSH_EXECUTION_STRING\" >> \"$HOME/shell-runs\"\n"); }

    std::optional<std::string> resolve(const std::string& command) {
        return io.run(detection.resolveBinaryPath(command));
    }
    InstalledAgentInfo probe(const std::string& id) { return io.run(detection.probeAgent(*AgentSpec::find(id))); }
    std::string shellRuns() const { return home.readFile("shell-runs"); }

    testing::AgentHomeFolder home;
    testing::IoThread io;
    boost::asio::thread_pool pool{2};
    AgentDetection detection{{pool.get_executor(), home.path(), [this] { return home.childEnvironment(); }}};
};

TEST_F(AgentDetectionTest, WhichFindsTheProgramAndTheLoginShellIsNotStarted) {
    const auto claude = home.writeProgram(".local/bin/claude");
    EXPECT_EQ(resolve("claude"), claude.string());
    EXPECT_EQ(shellRuns(), "");
}

TEST_F(AgentDetectionTest, TheLoginShellFindsWhatItsStartUpFilesSetUpAndItsGreetingsAreNoPath) {
    const auto notes = home.writeFile("notes.txt", "not a program");
    home.writeFile(".zshrc", home.readFile(".zshrc") + "echo 'Welcome back!'\necho " + notes.string() +
                                 "\npath+=(\"$HOME/tools\")\n");
    const auto cursor = home.writeProgram("tools/cursor-agent");
    const auto quoted = home.writeProgram("tools/it's");

    EXPECT_EQ(resolve("cursor-agent"), cursor.string());
    EXPECT_EQ(resolve("it's"), quoted.string());
    EXPECT_EQ(resolve("not-installed"), std::nullopt);
    EXPECT_EQ(shellRuns(), "command -v 'cursor-agent'\ncommand -v 'it'\\''s'\ncommand -v 'not-installed'\n");
}

TEST_F(AgentDetectionTest, LoginsAreFoundInAuthFilesThenInTheSecretService) {
    testing::SecretServiceSession secrets;
    struct Case {
        std::string agent;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> source;  // relative to home
    };
    const std::vector<Case> cases = {
        {"claude", {{".claude/.credentials.json", ""}, {".claude/credentials.json", "0123456789"}},
         ".claude/credentials.json"},
        {"claude", {{".claude/.credentials.json", "{}"}}, ".claude/.credentials.json"},
        {"codex", {}, std::nullopt},
        {"cursor", {{".config/cursor/auth.json", ""}, {".cursor/auth.json", "token"}}, ".cursor/auth.json"},
        {"copilot", {{".config/github-copilot/hosts.json", "{}"}}, ".config/github-copilot/hosts.json"},
        {"copilot", {}, std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.agent + " " + each.source.value_or("(none)"));
        testing::AgentHomeFolder caseHome;
        for (const auto& [relative, text] : each.files) caseHome.writeFile(relative, text);
        AgentDetection caseDetection({pool.get_executor(), caseHome.path()});
        const auto info = io.run(caseDetection.probeAgent(*AgentSpec::find(each.agent)));
        const auto expected = each.source ? std::optional((caseHome.path() / *each.source).string()) : std::nullopt;
        EXPECT_EQ(info.authSource, expected);
        EXPECT_EQ(info.authSetup, expected.has_value());
        EXPECT_EQ(caseDetection.hasLocalCredential(each.agent), expected.has_value());
        EXPECT_EQ(io.run(caseDetection.localCredential(each.agent)), expected.has_value());
    }

    // A folder counts; a link to a file does not.
    std::filesystem::create_directories(home.path() / ".codex/auth.json");
    EXPECT_EQ(probe("codex").authSource, (home.path() / ".codex/auth.json").string());
    std::filesystem::remove(home.path() / ".codex/auth.json");
    std::filesystem::create_symlink(home.writeFile("real-auth.json", "{\"token\":1}"), home.path() / ".codex/auth.json");
    EXPECT_FALSE(probe("codex").authSetup);

    // Without files, the agents that keep their login in a generic password.
    EXPECT_FALSE(probe("claude").authSetup);
    secrets.store("Claude Code-credentials", "someone", "{}");
    secrets.store("cursor-access-token", std::nullopt, "token");
    EXPECT_EQ(probe("claude").authSource, "keychain:Claude Code-credentials");
    EXPECT_EQ(probe("cursor").authSource, "keychain:cursor-access-token");
    for (const auto& [agent, signedIn] : {std::pair<std::string, bool>{"claude", true}, {"cursor", true},
                                          {"Claude", false}, {"tamzil", false}, {"codex", false}}) {
        SCOPED_TRACE(agent);
        EXPECT_EQ(detection.hasLocalCredential(agent), signedIn);
        EXPECT_EQ(io.run(detection.localCredential(agent)), signedIn);
    }
}

TEST_F(AgentDetectionTest, TheListingKeepsTableOrderEndsWithTheMakersAgentAndItsProbesOverlap) {
    testing::SecretServiceSession busWithoutSecrets(false);
    // Every look-up of an agent not on the path notes its shell and waits (up to 30 s, within the
    // shell's limit here) until a second look-up runs beside it: only look-ups that overlap note that they met.
    home.writeFile(".zshrc", "d=\"$HOME/lookups\"; mkdir -p \"$d\"; : > \"$d/$$\"; i=0\n"
                             "while [ $i -lt 600 ] && [ ! -e \"$HOME/met\" ]; do\n"
                             "  n=0; for f in \"$d\"/*; do kill -0 \"${f##*/}\" 2>/dev/null && n=$((n+1)); done\n"
                             "  if [ $n -ge 2 ]; then : > \"$HOME/met\"; break; fi\n"
                             "  sleep 0.05; i=$((i+1))\n"
                             "done\n");
    home.writeProgram(".local/bin/copilot");
    home.writeFile(".codex/auth.json", "{}");

    // The shells' wait ends when a second look-up starts, never at the shell's limit.
    const AgentDetection patient({pool.get_executor(), home.path(), [this] { return home.childEnvironment(); }, std::chrono::minutes(2)});
    const auto response = io.run(patient.listInstalled());
    EXPECT_TRUE(std::filesystem::exists(home.path() / "met")) << "no two look-ups ran at once";

    ASSERT_EQ(response.agents_size(), 5);
    const std::vector<std::string> ids = {"claude", "codex", "cursor", "copilot", "tamzil"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(response.agents(i).id(), ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(response.agents(0).name(), "Claude Code");
    EXPECT_EQ(response.agents(2).command(), "cursor-agent");
    EXPECT_FALSE(response.agents(0).installed());
    EXPECT_EQ(response.agents(0).binary_path(), "");
    EXPECT_TRUE(response.agents(1).auth_setup());
    EXPECT_EQ(response.agents(1).auth_source(), (home.path() / ".codex/auth.json").string());
    EXPECT_TRUE(response.agents(3).installed());
    EXPECT_EQ(response.agents(3).binary_path(), (home.path() / ".local/bin/copilot").string());
    const auto& makers = response.agents(4);
    EXPECT_EQ(makers.name(), "Tamzil Agent");
    EXPECT_EQ(makers.command(), "tamzil");
    EXPECT_FALSE(makers.installed());
    EXPECT_FALSE(makers.auth_setup());
    EXPECT_EQ(makers.binary_path() + makers.auth_source(), "");
}

TEST(AgentDetectionLinesTest, FirstNonEmptyLineTrimsBlanksAndTabsAndAPathLineMustNameAProgram) {
    testing::AgentHomeFolder home;
    const auto notes = home.writeFile("notes.txt", "not a program");
    EXPECT_EQ(AgentDetection::firstNonEmptyLine(std::nullopt), std::nullopt);
    EXPECT_EQ(AgentDetection::firstNonEmptyLine(""), std::nullopt);
    EXPECT_EQ(AgentDetection::firstNonEmptyLine("\n \t\n"), std::nullopt);
    EXPECT_EQ(AgentDetection::firstNonEmptyLine("\n\t /opt/bin/claude \n/second"), "/opt/bin/claude");
    EXPECT_EQ(AgentDetection::firstExecutablePathLine("hello\n" + notes.string() + "\n /bin/sh\n"), "/bin/sh");
    EXPECT_EQ(AgentDetection::firstExecutablePathLine("alias claude='x'\nrelative/sh\n"), std::nullopt);
}

}  // namespace
}  // namespace tamzil::agents
