// The sidecar drivers with the real SDKs of the committed locks, offline and without a login.
#include "tests/Tamzil_Host/AgentDrivers/Sidecar/SidecarDriverFixture.hpp"

namespace tamzil::drivers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SidecarRecordingSink;

// Where scripts/test.sh installs each sidecar's lock.
fs::path installedSidecarPackages(const std::string& sidecar) {
    return tamzil::testing::AgentHomeFolder::realProgramsBin().parent_path().parent_path() / sidecar / "node_modules";
}

class SidecarRealSdkTest : public testing::SidecarDriverFixture {};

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
