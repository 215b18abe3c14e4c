// The sidecar line protocol: the host's messages as written, the sidecar's as read.
#include "Tamzil_Host/Agents/AppServer/JsonLine.hpp"
#include "Tamzil_Host/AgentDrivers/SidecarLineCodec.hpp"

#include <gtest/gtest.h>

namespace tamzil::drivers {
namespace {

using nlohmann::json;

SidecarStartMessage bareStart() {
    SidecarStartMessage message;
    message.runId = "turn-1";
    message.prompt = "fix it";
    message.workingDirectory = "/w";
    return message;
}

SidecarStartMessage fullStart() {
    SidecarStartMessage message = bareStart();
    message.model = "m";
    message.sessionId = "s";
    message.isResumed = true;
    message.systemPrompt = "be brief";
    message.runtimeMode = "full-access";
    message.attachments = {{"image/png", "a.png", "QUJD", std::nullopt}, {"text/plain", "b.txt", "eA==", "https://x/b"}};
    message.mcpServers = json{{"docs", {{"type", "http"}, {"url", "http://u"}, {"headers", json::object()}}}};
    message.chatTitle = "Title";
    message.modelOptions = {{"reasoningLevel", "high"}};
    message.reasoningEffort = "high";
    message.githubToken = "gh";
    return message;
}

TEST(SidecarLineCodecTest, StartMessagesCarryEachSidecarsOwnKeys) {
    const json mcp = R"({"docs":{"headers":{},"type":"http","url":"http://u"}})"_json;
    const std::vector<std::tuple<SidecarKind, SidecarStartMessage, json>> cases = {
        {SidecarKind::claude, bareStart(),
         {{"type", "start"}, {"runId", "turn-1"}, {"prompt", "fix it"}, {"workingDirectory", "/w"},
          {"modelOptions", json::object()}}},
        {SidecarKind::copilot, bareStart(),
         {{"type", "start"}, {"runId", "turn-1"}, {"prompt", "fix it"}, {"workingDirectory", "/w"}}},
        {SidecarKind::claude, fullStart(),
         {{"type", "start"}, {"runId", "turn-1"}, {"prompt", "fix it"}, {"workingDirectory", "/w"},
          {"model", "m"}, {"sessionId", "s"}, {"isResumed", true}, {"systemPrompt", "be brief"},
          {"runtimeMode", "full-access"}, {"chatTitle", "Title"}, {"modelOptions", {{"reasoningLevel", "high"}}},
          {"attachments",
           {{{"mediaType", "image/png"}, {"base64", "QUJD"}, {"filename", "a.png"}, {"imageURL", ""}},
            {{"mediaType", "text/plain"}, {"base64", "eA=="}, {"filename", "b.txt"}, {"imageURL", "https://x/b"}}}},
          {"mcpServers", mcp}}},
        {SidecarKind::copilot, fullStart(),
         {{"type", "start"}, {"runId", "turn-1"}, {"prompt", "fix it"}, {"workingDirectory", "/w"},
          {"model", "m"}, {"sessionId", "s"}, {"isResumed", true}, {"systemPrompt", "be brief"},
          {"permissionMode", "full-access"}, {"reasoningEffort", "high"}, {"githubToken", "gh"},
          {"attachments",
           {{{"type", "blob"}, {"data", "QUJD"}, {"mimeType", "image/png"}, {"displayName", "a.png"}},
            {{"type", "blob"}, {"data", "eA=="}, {"mimeType", "text/plain"}, {"displayName", "b.txt"}}}},
          {"mcpServers", mcp}}},
    };
    for (const auto& [sidecar, message, expected] : cases)
        EXPECT_EQ(SidecarLineCodec::start(sidecar, message), expected) << expected.dump();
}

TEST(SidecarLineCodecTest, HostMessagesAreSingleCompactLines) {
    SidecarStartMessage multiline = bareStart();
    multiline.prompt = "one\ntwo";
    EXPECT_EQ(JsonLine::framed(SidecarLineCodec::start(SidecarKind::copilot, multiline)),
              R"({"prompt":"one\ntwo","runId":"turn-1","type":"start","workingDirectory":"/w"})" "\n");
    EXPECT_EQ(SidecarLineCodec::cancelLine("turn-1"), R"({"runId":"turn-1","type":"cancel"})" "\n");
    EXPECT_EQ(SidecarLineCodec::cancelLine("bad \xff id"), std::nullopt);
    EXPECT_EQ(JsonLine::framed(SidecarLineCodec::approvalResponse("turn-1", "ap-1", false, "decline", "")),
              R"({"approvalId":"ap-1","approved":false,"decision":"decline","reason":"","runId":"turn-1",)"
              R"("type":"approval_response"})" "\n");
    EXPECT_EQ(JsonLine::framed(SidecarLineCodec::userInputResponse("turn-1", "rq-1", {{"answer", "yes"}})),
              R"({"answers":{"answer":"yes"},"requestId":"rq-1","runId":"turn-1","type":"user_input_response"})"
              "\n");
}

TEST(SidecarLineCodecTest, SidecarLinesAreReadOrIgnored) {
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::vector<std::pair<std::string, std::optional<SidecarMessage>>> cases = {
        {R"({"type":"ready"})", SidecarReady{}},
        {R"({"type":"ack","runId":"turn-1","ok":true})", SidecarAck{true, std::nullopt}},
        {R"({"type":"ack","runId":"turn-1","ok":false,"error":"runId already active"})",
         SidecarAck{false, "runId already active"}},
        {R"({"type":"ack","ok":"true","error":7})", SidecarAck{false, std::nullopt}},
        {R"({"type":"ack"})", SidecarAck{false, std::nullopt}},
        {R"({"type":"event","runId":"turn-1","event":{"type":"system","session_id":"s"}})",
         SidecarEvent{{{"type", "system"}, {"session_id", "s"}}}},
        {R"({"type":"event","event":"text"})", std::nullopt},
        {R"({"type":"event"})", std::nullopt},
        {R"({"type":"approval_ack","approvalId":"ap-1","ok":true})", SidecarApprovalAck{"ap-1", true, std::nullopt}},
        {R"({"type":"approval_ack","approvalId":"ap-2","ok":false,"error":"unmatched"})",
         SidecarApprovalAck{"ap-2", false, "unmatched"}},
        {R"({"type":"approval_ack","approvalId":3,"ok":true})", SidecarApprovalAck{std::nullopt, true, std::nullopt}},
        {R"({"type":"background_tasks","runId":"turn-1","tasks":[{"id":"t1","status":"running"},"x"],"stopBlocks":2})",
         SidecarBackgroundTasks{json::array({{{"id", "t1"}, {"status", "running"}}})}},
        {R"({"type":"background_tasks","tasks":{}})", SidecarBackgroundTasks{}},
        {R"({"type":"done","runId":"turn-1","exitCode":1,"error":"boom"})", SidecarDone{1, "boom"}},
        {R"({"type":"done"})", SidecarDone{0, ""}},
        {R"({"type":"done","exitCode":"1","error":null})", SidecarDone{0, ""}},
        {R"({"type":"done","exitCode":-2})", SidecarDone{-2, ""}},
        {R"({"type":"done","exitCode":4294967296})", SidecarDone{1, ""}},
        {R"({"type":"done","exitCode":-4294967296})", SidecarDone{1, ""}},
        {R"({"type":"steer","runId":"turn-1"})", std::nullopt},
        {R"({"type":7})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["ready"])", std::nullopt},
        {R"({"type":"ready")", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"[claude-sidecar] loading", std::nullopt},
        {R"({"type":"event","event":)" + deep + "}", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(SidecarLineCodec::decode(line), expected) << line;
}

TEST(SidecarLineCodecTest, InjectedRequestsAreRecognisedByTheirIds) {
    EXPECT_EQ(SidecarLineCodec::approvalRequest(
                  {{"type", "__approval_request__"}, {"approvalId", "ap-1"}, {"toolCallId", "c"}, {"toolName", "Bash"}}),
              (SidecarApprovalRequest{"ap-1", "c", "Bash"}));
    EXPECT_EQ(SidecarLineCodec::approvalRequest({{"type", "__approval_request__"}, {"approvalId", "ap-1"}, {"toolName", 3}}),
              (SidecarApprovalRequest{"ap-1", "", ""}));
    EXPECT_EQ(SidecarLineCodec::approvalRequest({{"type", "__approval_request__"}, {"toolCallId", "c"}}), std::nullopt);
    EXPECT_EQ(SidecarLineCodec::approvalRequest({{"type", "__user_input_request__"}, {"approvalId", "ap-1"}}),
              std::nullopt);
    EXPECT_EQ(SidecarLineCodec::userInputRequestId({{"type", "__user_input_request__"}, {"requestId", "rq-1"}}), "rq-1");
    EXPECT_EQ(SidecarLineCodec::userInputRequestId({{"type", "__user_input_request__"}, {"requestId", 1}}), std::nullopt);
    EXPECT_EQ(SidecarLineCodec::userInputRequestId({{"type", "assistant"}, {"requestId", "rq-1"}}), std::nullopt);
}

}  // namespace
}  // namespace tamzil::drivers
