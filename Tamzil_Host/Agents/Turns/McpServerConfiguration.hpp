// The MCP servers of a turn as each agent expects them: endpoints of the web API
// authorised with the host's device token and scoped to the turn's workspace.
#pragma once

#include "Platform/Keychain/Keychain.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tamzil::agents {

// Nothing throws: without a device token no server is configured and the turn
// goes on without them. References without an id, or whose id is "." or "..", are skipped.
// The token never goes onto an agent's command line: where an agent's settings reach
// one, its headers name the token's environment variable instead.
class McpServerConfiguration {
public:
    using References = google::protobuf::RepeatedPtrField<v1::agent::McpServerRef>;

    static constexpr const char* tokenVariable = "TAMZIL_MCP_TOKEN";
    static constexpr const char* workspaceHeader = "X-Tamzil-Workspace";
    static constexpr const char* category = "agent";

    struct Settings {
        std::string webApiAddress;
        std::string hostDeviceId;
        // Holds the device token under HostKeychain::deviceTokenAccount.
        std::shared_ptr<platform::Keychain> keychain;
        host::RemoteLogger* logger = nullptr;
    };

    explicit McpServerConfiguration(Settings settings) : settings_(std::move(settings)) {}

    // Servers whose Authorization header names ${TAMZIL_MCP_TOKEN}, and the token for that variable.
    struct TokenInEnvironment {
        nlohmann::json servers;
        std::string token;
    };

    // GitHub Copilot (its SDK hands the map to the agent over a pipe): name -> {"type", "url",
    // "headers"}. Warns "MCP servers skipped — no device token" without a token, even for no references.
    std::optional<nlohmann::json> mcpServerConfigs(const References& references, const std::string& workspace) const;
    // Claude Code: the same map, but its SDK puts the map on the agent's command line, so each
    // header names the variable, which the agent expands from its environment.
    std::optional<TokenInEnvironment> claudeMcpServerConfigs(const References& references, const std::string& workspace) const;
    // Codex app-server: name -> {"url" with the workspace item, "bearer_token_env_var"}.
    std::optional<nlohmann::json> codexMcpServerConfig(const References& references, const std::string& workspace) const;
    // Cursor (Agent Client Protocol): a list of {"type", "name", "url", "headers": [{name, value}]}.
    nlohmann::json cursorMcpServerConfigs(const References& references, const std::string& workspace) const;

    // The web API endpoint of a reference; workspaceKey is passed by the Codex builder only.
    std::string serverUrl(const v1::agent::McpServerRef& reference, const std::string& workspaceKey) const;
    // Label (else id) lower-cased, runs of anything but letters and numbers as one "_",
    // "server" when nothing is left, then "_2", "_3", ... while already used.
    static std::string serverName(const v1::agent::McpServerRef& reference, const std::set<std::string>& used);

private:
    std::optional<std::string> deviceToken() const;
    void logMissingToken(const References& references) const;
    std::optional<nlohmann::json> sidecarServers(const References& references, const std::string& workspace,
                                                 const std::string& authorization) const;
    std::string workspaceKey(const std::string& workspace) const;

    Settings settings_;
};

}  // namespace tamzil::agents
