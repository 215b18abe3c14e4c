// The sidecar drivers with the real SDKs of the committed locks, offline and without a login.
#include "tests/Tamzil_Host/AgentDrivers/Sidecar/SidecarDriverFixture.hpp"

#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/HostSidecarDrivers.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"

namespace tamzil::drivers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SidecarRecordingSink;

// Where scripts/test.sh installs each sidecar's lock.
fs::path installedSidecarPackages(const std::string& sidecar) {
    return tamzil::testing::AgentHomeFolder::realProgramsBin().parent_path().parent_path() / sidecar / "node_modules";
}

class SidecarRealSdkTest : public testing::SidecarDriverFixture {
protected:
    // A stand-in for the agent's program: Claude Code's login check passes; every other call
    // appends its arguments and environment (each entry ended by a NUL) to <name>.args and
    // <name>.env in the home, and fails, which ends the turn.
    fs::path recordingStandIn(const std::string& name) const {
        const std::string record = (home.path() / name).string();
        return home.writeProgram("stand-ins/" + name,
                                 "if [ \"$1\" = auth ] && [ \"$2\" = status ]; then echo '{\"loggedIn\": true}'; exit 0; fi\n"
                                 "printf '%s\\0' \"$@\" >> '" + record + ".args'\n"
                                 "env -0 >> '" + record + ".env'\n"
                                 "exit 3\n");
    }
    std::vector<std::string> recorded(const std::string& file) const {
        std::vector<std::string> entries;
        std::istringstream text(testing::sidecarFileText(home.path() / file));
        for (std::string entry; std::getline(text, entry, '\0');) entries.push_back(entry);
        return entries;
    }
};

TEST_F(SidecarRealSdkTest, ClaudeWithoutALoginRefusesTheStart) {
    const fs::path packages = installedSidecarPackages("claude-sidecar");
    const fs::path claude = packages / "@anthropic-ai/claude-agent-sdk-linux-x64/claude";
    if (!fs::exists(claude)) GTEST_SKIP() << "the Claude sidecar's packages are not installed (scripts/test.sh installs them)";
    environment["CLAUDE_CODE_EXECUTABLE"] = claude.string();
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(makeDriver(SidecarKind::claude, SidecarPackage::claude(), packages), "claude-real", startWith("hello"), sink);
    const std::string refusal = startOutcome(started, 30s);
    EXPECT_EQ(refusal.rfind("Claude Code is not logged in on this Mac. Run 'claude auth status' locally. ", 0), 0u) << refusal;
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, refusal);
    EXPECT_EQ(sink->dones().size(), 1u);
}

TEST_F(SidecarRealSdkTest, TheDeviceTokenNeverGoesOntoTheAgentsCommandLine) {
    const std::string deviceToken = "device-secret-token";
    auto keychain = std::make_shared<platform::FileKeychain>(home.path() / "keychain/secrets.json", platform::HostKeychain::service);
    ASSERT_TRUE(keychain->write(platform::HostKeychain::deviceTokenAccount, deviceToken));
    const auto configuration = std::make_shared<agents::McpServerConfiguration>(
        agents::McpServerConfiguration::Settings{"https://api.example.test", "mac-1", keychain, logger.get()});
    struct Case {
        SidecarKind sidecar;
        std::string packages;
        std::string program;
        std::string programVariable;
    };
    const std::vector<Case> cases = {
        {SidecarKind::claude, "claude-sidecar", "claude", "CLAUDE_CODE_EXECUTABLE"},
        {SidecarKind::copilot, "copilot-sidecar", "copilot", "COPILOT_CLI_PATH"},
    };
    for (const auto& c : cases) {
        const fs::path packages = installedSidecarPackages(c.packages);
        if (!fs::exists(packages)) GTEST_SKIP() << "the sidecars' packages are not installed (scripts/test.sh installs them)";
        environment[c.programVariable] = recordingStandIn(c.program).string();
        mcpServerConfigs = sidecarMcpServers(c.sidecar, configuration);
        auto start = startWith("hello", {{"githubToken", "github-secret-token"}});
        auto& server = *start.add_mcp_servers();
        server.set_id("docs");
        server.set_label("Docs");
        const auto sink = std::make_shared<SidecarRecordingSink>();
        auto started = begin(makeDriver(c.sidecar, c.sidecar == SidecarKind::claude ? SidecarPackage::claude() : SidecarPackage::copilot(),
                                        packages),
                             c.program + "-token", start, sink);
        EXPECT_EQ(startOutcome(started, 30s), "") << c.program;
        ASSERT_TRUE(sink->waitForDone(30s)) << c.program;

        const auto arguments = recorded(c.program + ".args");
        ASSERT_FALSE(arguments.empty()) << c.program << " was never started past its login check";
        for (const auto& argument : arguments) {
            EXPECT_EQ(argument.find(deviceToken), std::string::npos) << c.program << ": " << argument;
            EXPECT_EQ(argument.find("github-secret-token"), std::string::npos) << c.program << ": " << argument;
        }
        if (c.sidecar != SidecarKind::claude) continue;
        // Claude Code reads the map from its command line, the token from its environment.
        const auto flag = std::find(arguments.begin(), arguments.end(), "--mcp-config");
        ASSERT_NE(flag, arguments.end());
        ASSERT_NE(flag + 1, arguments.end());
        const auto map = nlohmann::json::parse(*(flag + 1), nullptr, false);
        EXPECT_EQ(map["mcpServers"]["docs"]["headers"]["Authorization"], "Bearer ${TAMZIL_MCP_TOKEN}") << *(flag + 1);
        const auto variables = recorded(c.program + ".env");
        EXPECT_NE(std::find(variables.begin(), variables.end(), "TAMZIL_MCP_TOKEN=" + deviceToken), variables.end());
    }
}

TEST_F(SidecarRealSdkTest, CopilotOfflineEndsTheTurnWithItsError) {
    const fs::path packages = installedSidecarPackages("copilot-sidecar");
    if (!fs::exists(packages / "@github/copilot-sdk")) GTEST_SKIP() << "the Copilot sidecar's packages are not installed (scripts/test.sh installs them)";
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(makeDriver(SidecarKind::copilot, SidecarPackage::copilot(), packages), "copilot-real",
                         startWith("hello", {{"model", "gpt-5"}, {"reasoningLevel", "high"}}), sink);
    EXPECT_EQ(startOutcome(started, 30s), "");
    const auto done = sink->waitForDone(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_FALSE(done->error.empty());
    const auto errors = sink->eventsOfType("__error__");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], done->error);
    const auto lines = capture->lines("agent");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[copilot-sidecar] listModels failed, skipping reasoningEffort=high") != std::string::npos;
    }));
    EXPECT_EQ(sink->dones().size(), 1u);
}

}  // namespace
}  // namespace tamzil::drivers
