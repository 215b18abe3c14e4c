// Container names, output tails, required fields and the identifier search over the tool's JSON.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Sandboxes/ContainerTool.hpp"
#include "Tamzil_Host/Sandboxes/SandboxNaming.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tamzil::host {
namespace {

TEST(SandboxNaming, ContainerNamesFollowTheRule) {
    const std::string sixty = "abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789";
    const std::string fortyEight = sixty.substr(0, 48);
    struct Case {
        std::string id;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"My_Sandbox.01", "tamzil-my-sandbox-01"},
        {"--Abc--", "tamzil-abc"},
        {"a__b", "tamzil-a--b"},
        // One "-" per user-perceived character: an accented letter written in two code points.
        {"ce\u0301-1", "tamzil-c--1"},
        {"\U0001F469\u200D\U0001F4BBdev", "tamzil-dev"},
        {fortyEight, "tamzil-" + fortyEight},
        {sixty, "tamzil-" + sixty.substr(0, 39) + "-" + sixty.substr(52)},
    };
    for (const auto& c : cases) EXPECT_EQ(SandboxNaming::containerName(c.id), c.name) << c.id;
    const std::string random = SandboxNaming::containerName("___");
    EXPECT_TRUE(std::regex_match(random, std::regex("tamzil-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << random;
    EXPECT_NE(random, SandboxNaming::containerName("___"));
}

TEST(SandboxNaming, TailsCountUserPerceivedCharacters) {
    const std::string eight = std::string(800, 'x');
    EXPECT_EQ(SandboxNaming::tail(eight, 800), eight);
    EXPECT_EQ(SandboxNaming::tail("y" + eight, 800), "\u2026" + eight);
    // 800 characters of two code points each are kept whole.
    std::string accented;
    for (int i = 0; i < 800; ++i) accented += "e\u0301";
    EXPECT_EQ(SandboxNaming::tail(accented, 800), accented);
    EXPECT_EQ(SandboxNaming::tail("ab" + accented, 800), "\u2026" + accented);
}

TEST(SandboxNaming, RequiredFieldsAreTrimmed) {
    EXPECT_EQ(SandboxNaming::requireField(" \n id-1\t", "sandbox_id"), "id-1");
    try {
        SandboxNaming::requireField(" \n", "sandbox_id");
        FAIL() << "no error";
    } catch (const BrokerError& error) {
        EXPECT_EQ(error.message(), "sandbox_id is required");
        EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
    }
}

TEST(SandboxNaming, IdentifierSearchGoesDepthFirstWithTheKeysInOrder) {
    const std::vector<std::string> keys{"id", "image_id", "imageID", "digest"};
    struct Case {
        const char* json;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {R"({"a":{"b":{"digest":"sha256:1"}}})", "sha256:1"},
        {R"([{"x":1},{"id":"first"},{"id":"second"}])", "first"},
        {R"({"id":42})", "42"},
        {R"({"id":"","inner":{"image_id":"deep"}})", "deep"},
        // Within one object the first key listed wins, whatever the object's own order.
        {R"({"digest":"d","id":"i"})", "i"},
        {R"({"id":null,"imageID":"later"})", "later"},
        {R"("id")", std::nullopt},
        {R"(17)", std::nullopt},
        {R"({"name":"none"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SandboxNaming::findFirstString(nlohmann::json::parse(c.json), keys), c.found) << c.json;
}

TEST(SandboxNaming, FailuresOfToolRunsAreWordedOneWay) {
    struct Case {
        std::string stdoutText;
        std::string stderrText;
        int exitCode;
        bool timedOut;
        bool started;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", "bad flag\n", 1, false, true, "container --version exited with code 1: bad flag"},
        {"out\n", "", 2, false, true, "container --version exited with code 2: out"},
        {"", "  \n", 3, false, true, "container --version exited with code 3"},
        {"", "late", 143, true, true, "container --version timed out"},
        {"", "No such file or directory", -1, false, false, "container --version exited with code -1: No such file or directory"},
    };
    for (const auto& c : cases) {
        ProcessRunnerResult result;
        result.stdout = c.stdoutText;
        result.stderr = c.stderrText;
        result.exitCode = c.exitCode;
        result.timedOut = c.timedOut;
        result.started = c.started;
        EXPECT_EQ(ContainerTool::describeFailure("container --version", result), c.text);
    }
}

}  // namespace
}  // namespace tamzil::host
