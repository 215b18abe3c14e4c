// How a Codex turn's runtime mode and model options become app-server thread and turn parameters.
#pragma once

#include "Tamzil_Host/Agents/Model/FetchedAttachment.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::drivers {

// Runtime modes compare exactly: "full-access", "auto-accept-edits", anything
// else (or none) is supervised.
class CodexTurnParameters {
public:
    enum class FieldKind { turnParam };
    struct ModelOptionField {
        FieldKind kind = FieldKind::turnParam;
        std::string parameter;
        // Nothing leaves the parameter out; without one the value is taken as it is.
        std::function<std::optional<nlohmann::json>(const nlohmann::json&)> transform;
    };

    static constexpr const char* defaultEffort = "medium";
    static constexpr const char* defaultCollaborationModel = "gpt-5.5";

    // "reasoningLevel" -> "effort"; "fastMode" true -> "speedTier" "fast".
    static const std::map<std::string, ModelOptionField, std::less<>>& modelOptionFields();

    // "never", "on-request" or "untrusted".
    static std::string approvalPolicy(const std::optional<std::string>& runtimeMode);
    // "danger-full-access" or "workspace-write".
    static std::string threadSandbox(const std::optional<std::string>& runtimeMode);
    // {"type": "dangerFullAccess"} or {"type": "workspaceWrite"}.
    static nlohmann::json sandboxPolicy(const std::optional<std::string>& runtimeMode);
    // "accept" for every request in full access, for file changes with
    // auto-accepted edits; otherwise nothing (the phone decides).
    static std::optional<std::string> autoDecision(const std::optional<std::string>& runtimeMode, std::string_view method);
    static bool isFileChangeMethod(std::string_view method);

    // "thread"."id" when a text, else "threadId" when a text.
    static std::optional<std::string> threadIdFromResult(const nlohmann::json& result);
    // Each known option (null values and empty transforms skipped) replaces its parameter.
    static void applyModelOptions(const nlohmann::json& modelOptions, nlohmann::json& params);
    static nlohmann::json collaborationMode(bool plan, const std::optional<std::string>& model, const nlohmann::json& effort);
    // True when the model option "mode" is the text "plan".
    static bool isPlanMode(const nlohmann::json& modelOptions);

    // The prompt, then each image attachment with content as a data URL.
    static nlohmann::json input(const std::string& prompt, const std::vector<agents::FetchedAttachment>& attachments);

    struct Turn {
        std::optional<std::string> runtimeMode;
        nlohmann::json modelOptions = nlohmann::json::object();
        std::optional<std::string> model;
        std::optional<nlohmann::json> mcpServers;
    };
    // thread/start and thread/resume (without "threadId").
    static nlohmann::json threadParams(const Turn& turn, const std::string& cwd);
    static nlohmann::json turnParams(const Turn& turn, const std::string& threadId, nlohmann::json input);
};

}  // namespace tamzil::drivers
