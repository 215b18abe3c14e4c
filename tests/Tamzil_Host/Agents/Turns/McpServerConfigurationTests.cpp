// The MCP builders: server names, endpoint URLs, the three shapes and the missing device token.
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace tamzil::agents::turn_tests {

namespace {

v1::agent::McpServerRef reference(std::string id, std::string label, std::string client = "", bool builtin = false) {
    v1::agent::McpServerRef ref;
    ref.set_id(std::move(id));
    ref.set_label(std::move(label));
    ref.set_client_device_id(std::move(client));
    ref.set_builtin(builtin);
    return ref;
}

class McpServerConfigurationTest : public ::testing::Test {
protected:
    tamzil::testing::TemporaryDirectory folder;
    std::shared_ptr<platform::Keychain> keychain =
        std::make_shared<platform::FileKeychain>(folder.path() / "secrets.json", platform::HostKeychain::service);
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog, "test"};
    McpServerConfiguration builders{{"https://api.example.test/", "mac-1", keychain, &logger}};
    McpServerConfiguration::References refs;

    void add(v1::agent::McpServerRef ref) { *refs.Add() = std::move(ref); }
};

TEST_F(McpServerConfigurationTest, ServerNamesAreLowerCasedCollapsedAndUnique) {
    struct Case {
        std::string label;
        std::string id;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"My  Server!", "x", "my_server"}, {"!!!", "x", "server"},     {"", "Linear-Issues", "linear_issues"},
        {"Über Straße 2", "x", "über_straße_2"}, {"__a__b__", "x", "a_b"},
    };
    for (const auto& c : cases) EXPECT_EQ(McpServerConfiguration::serverName(reference(c.id, c.label), {}), c.name);
    const std::set<std::string> used = {"github", "github_2"};
    EXPECT_EQ(McpServerConfiguration::serverName(reference("x", "GitHub"), used), "github_3");
}

TEST_F(McpServerConfigurationTest, UrlsNameTheBuiltinOrProxiedEndpointWithEscapedQueryItems) {
    EXPECT_EQ(builders.serverUrl(reference("abc", "", "", true), ""), "https://api.example.test/api/mcp/abc");
    EXPECT_EQ(builders.serverUrl(reference("p1", "", "d1"), ""), "https://api.example.test/api/mcp/proxy/p1?client=d1");
    EXPECT_EQ(builders.serverUrl(reference("p1", "", "a+b&c=d"), "k"),
              "https://api.example.test/api/mcp/proxy/p1?workspace=k&client=a%2Bb%26c%3Dd");
}

TEST_F(McpServerConfigurationTest, AReferenceIdIsOnePathSegmentWhateverItHolds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"docs-1_a.b~c", "docs-1_a.b~c"},
        {"a?client=evil", "a%3Fclient%3Devil"},
        {"a#frag", "a%23frag"},
        {"../../admin", "..%2F..%2Fadmin"},
        {"a b%", "a%20b%25"},
        {"ü", "%C3%BC"},
    };
    for (const auto& [id, segment] : cases) {
        EXPECT_EQ(builders.serverUrl(reference(id, ""), "k"), "https://api.example.test/api/mcp/proxy/" + segment + "?workspace=k") << id;
        EXPECT_EQ(builders.serverUrl(reference(id, "", "", true), ""), "https://api.example.test/api/mcp/" + segment) << id;
    }
    // A dot segment stays one even escaped: such references are left out like those without an id.
    ASSERT_TRUE(keychain->write(platform::HostKeychain::deviceTokenAccount, "tok"));
    add(reference("..", "up"));
    add(reference(".", "here"));
    add(reference("ok", "kept"));
    EXPECT_EQ(builders.mcpServerConfigs(refs, "")->size(), 1u);
    EXPECT_EQ(builders.codexMcpServerConfig(refs, "")->size(), 1u);
    EXPECT_EQ(builders.cursorMcpServerConfigs(refs, "").size(), 1u);
}

TEST_F(McpServerConfigurationTest, ClaudesHeadersNameTheTokenVariableAndTheTokenComesApart) {
    ASSERT_TRUE(keychain->write(platform::HostKeychain::deviceTokenAccount, "tok-secret"));
    add(reference("g1", "GitHub"));
    const auto claude = builders.claudeMcpServerConfigs(refs, "/work/repo");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->token, "tok-secret");
    EXPECT_EQ(claude->servers.at("github").at("headers").at("Authorization"), "Bearer ${TAMZIL_MCP_TOKEN}");
    EXPECT_EQ(claude->servers.at("github").at("headers").at("X-Tamzil-Workspace"), bus::BusSubjects::digestKey("mac-1", "/work/repo"));
    EXPECT_EQ(claude->servers.at("github").at("url"), "https://api.example.test/api/mcp/proxy/g1");
    EXPECT_EQ(claude->servers.dump().find("tok-secret"), std::string::npos);
    EXPECT_FALSE(builders.claudeMcpServerConfigs({}, "/work/repo"));
    ASSERT_TRUE(keychain->remove(platform::HostKeychain::deviceTokenAccount));
    EXPECT_FALSE(builders.claudeMcpServerConfigs(refs, "/work/repo"));
    EXPECT_EQ(systemLog->lines().size(), 1u) << "MCP servers skipped — no device token";
}

TEST_F(McpServerConfigurationTest, TheThreeShapesCarryTheTokenAndTheWorkspaceKey) {
    ASSERT_TRUE(keychain->write(platform::HostKeychain::deviceTokenAccount, "tok"));
    add(reference("g1", "GitHub", "", true));
    add(reference("g2", "github", "phone-1"));
    add(reference("", "No id"));
    const std::string key = bus::BusSubjects::digestKey("mac-1", "/work/repo");

    const auto sidecar = builders.mcpServerConfigs(refs, "/work/repo");
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->size(), 2u);
    EXPECT_EQ(sidecar->at("github").at("url"), "https://api.example.test/api/mcp/g1");
    EXPECT_EQ(sidecar->at("github").at("type"), "http");
    EXPECT_EQ(sidecar->at("github").at("headers").at("Authorization"), "Bearer tok");
    EXPECT_EQ(sidecar->at("github_2").at("headers").at("X-Tamzil-Workspace"), key);
    EXPECT_EQ(sidecar->at("github_2").at("url"), "https://api.example.test/api/mcp/proxy/g2?client=phone-1");

    const auto codex = builders.codexMcpServerConfig(refs, "/work/repo");
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->at("github_2").at("url"),
              "https://api.example.test/api/mcp/proxy/g2?workspace=" + key + "&client=phone-1");
    EXPECT_EQ(codex->at("github").at("bearer_token_env_var"), "TAMZIL_MCP_TOKEN");
    EXPECT_EQ(codex->dump().find("tok\""), std::string::npos) << "the token stays out of the Codex settings";

    const auto cursor = builders.cursorMcpServerConfigs(refs, "");
    ASSERT_EQ(cursor.size(), 2u);
    EXPECT_EQ(cursor[0].at("name"), "github");
    EXPECT_EQ(cursor[1].at("name"), "github_2");
    EXPECT_EQ(cursor[1].at("headers"), nlohmann::json::parse(R"([{"name":"Authorization","value":"Bearer tok"}])"));
    EXPECT_FALSE(builders.mcpServerConfigs(refs, "")->at("github").at("headers").contains("X-Tamzil-Workspace"));

    McpServerConfiguration::References onlyBlank;
    *onlyBlank.Add() = reference("", "x");
    EXPECT_EQ(builders.mcpServerConfigs(onlyBlank, ""), nlohmann::json::object());
    EXPECT_FALSE(builders.mcpServerConfigs({}, ""));
    EXPECT_TRUE(systemLog->lines().empty());
}

TEST_F(McpServerConfigurationTest, WithoutADeviceTokenNoServerIsConfigured) {
    add(reference("g1", "GitHub"));
    EXPECT_FALSE(builders.mcpServerConfigs({}, "/work/repo"));
    EXPECT_FALSE(builders.codexMcpServerConfig(refs, "/work/repo"));
    EXPECT_TRUE(builders.cursorMcpServerConfigs(refs, "/work/repo").empty());
    const auto lines = systemLog->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("MCP servers skipped — no device token"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("refs":0)"), std::string::npos);
}

}  // namespace

}  // namespace tamzil::agents::turn_tests
