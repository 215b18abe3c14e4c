// The model manager over a scripted model: start's checks, the prompt, deltas, cancellation,
// the time limit, the retention of finished generations and the Linux model.
#include "Tamzil_Host/Ai/OnDeviceModelError.hpp"
#include "Tamzil_Host/Ai/SnapshotDelta.hpp"
#include "Tamzil_Host/Ai/UnavailableLanguageModel.hpp"
#include "tests/Tamzil_Host/Ai/AiManagerTestSupport.hpp"

namespace tamzil::ai::testing {
namespace {

using namespace std::chrono_literals;
using Step = ScriptedStep;

std::string aiDescribe(const aiwire::StreamEvent& event) {
    std::string text = std::to_string(event.seq()) + " ";
    if (event.has_text_delta()) return text + "delta " + event.text_delta().text();
    if (event.has_failure()) return text + "failure " + event.failure().code() + ": " + event.failure().message();
    if (event.has_done())
        return text + "done " + aiwire::FinishReason_Name(event.done().finish_reason()) + " \"" + event.done().text() +
               "\"" + (event.done().has_usage() ? " usage" : "");
    return text + "?";
}

std::vector<std::string> aiDescribeAll(const std::vector<aiwire::StreamEvent>& events) {
    std::vector<std::string> described;
    for (const auto& event : events) described.push_back(aiDescribe(event));
    return described;
}

TEST(AiSnapshotDeltaTest, NewTextIsCountedInGraphemes) {
    struct Case {
        const char* previous;
        const char* content;
        const char* delta;
    };
    const Case cases[] = {
        {"", "He", "He"},
        {"He", "Hello", "llo"},
        {"Hello", "Hello", ""},
        {"Hello", "Help", "Help"},                                    // not a prefix: sent whole
        {"Hello", "Hel", "Hel"},                                      // shorter: sent whole
        {"e", "e\xcc\x81t", "e\xcc\x81t"},                            // e + combining acute is another character
        {"e\xcc\x81", "\xc3\xa9x", "x"},                              // canonically equivalent prefix
        {"\xf0\x9f\x91\x8d", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!"},  // skin tone joins
        {"\xf0\x9f\x91\x8d", "\xf0\x9f\x91\x8d ok", " ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshotDelta(c.previous, c.content), c.delta) << c.previous << " → " << c.content;
}

TEST(AiOnDeviceModelErrorTest, EveryCaseHasItsDescriptionAndWireCode) {
    using Case = OnDeviceModelError::Case;
    struct Row {
        Case which;
        const char* payload;
        const char* description;
        const char* wireCode;
    };
    const Row rows[] = {
        {Case::unknownModel, "m", "Unknown on-device model: m", "unknown_model"},
        {Case::modelNotInstalled, "m", "Model is not installed: m", "model_not_installed"},
        {Case::modelUnavailable, "why", "On-device model unavailable (why)", "model_unavailable"},
        {Case::modelBusy, "", "Model is currently in use", "model_busy"},
        {Case::systemModelCannotBeDeleted, "", "Apple's system model cannot be deleted", "system_model"},
        {Case::missingGenerationID, "", "Missing generation_id", "missing_generation_id"},
        {Case::generationIDConflict, "", "generation_id already belongs to another request", "generation_id_conflict"},
        {Case::emptyPrompt, "", "No prompt messages were provided", "empty_prompt"},
        {Case::toolsUnsupported, "", "This model does not support Tamzil tool calls", "tools_unsupported"},
        {Case::invalidMessageRole, "", "A message has no valid role", "invalid_message_role"},
        {Case::invalidToolSchema, "", "A tool has an invalid JSON schema", "invalid_tool_schema"},
        {Case::invalidToolChoice, "", "The named tool choice is missing or ambiguous", "invalid_tool_choice"},
    };
    for (const auto& row : rows) {
        const OnDeviceModelError error(row.which, row.payload);
        EXPECT_EQ(error.description(), row.description);
        EXPECT_STREQ(error.what(), row.description);
        EXPECT_EQ(error.wireCode(), row.wireCode);
    }
}

TEST_F(AiManagerTest, StartChecksInOrderAndAFailedStartStoresNothing) {
    model->scriptStream({Step::waitForCancellation()});
    ASSERT_TRUE(start(startRequest("g1")));
    struct Row {
        const char* generationId;
        const char* modelId;
        const char* outcome;
    };
    const Row rows[] = {
        {"", "nope", "Missing generation_id"},
        {"g2", "nope", "Unknown on-device model: nope"},
        {"g1", "nope", "Unknown on-device model: nope"},  // an unknown model before the id's conflict
        {"g1", OnDeviceModelManager::systemModelId, "not accepted"},
        {"g2", OnDeviceModelManager::systemModelId, "Model is currently in use"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(startOutcome(startRequest(row.generationId, "Hi", row.modelId)), row.outcome) << row.generationId;
    EXPECT_FALSE(state("g2"));
    const auto running = state("g1");
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->running());
    EXPECT_FALSE(running->has_terminal());
    EXPECT_EQ(model->streamCalls().size(), 1u);

    ASSERT_TRUE(cancel("g1"));
    published->waitFor("g1", 1);
}

TEST_F(AiManagerTest, PromptAndInstructionsComeFromTheRolesAndOptionsFromTheRequest) {
    model->scriptStream({});
    aiwire::StartRequest request;
    request.set_generation_id("g1");
    request.set_model_id(OnDeviceModelManager::systemModelId);
    const auto add = [&](aiwire::Role role, const std::string& text) {
        auto* message = request.add_messages();
        message->set_role(role);
        message->set_text(text);
    };
    add(aiwire::SYSTEM, "A ");
    add(aiwire::USER, " Hi");
    add(aiwire::ASSISTANT, "Hello");
    add(aiwire::SYSTEM, "B");
    add(aiwire::ROLE_UNSPECIFIED, "x\n");
    // A role this host does not know, as a newer phone could send it.
    ASSERT_TRUE(request.add_messages()->ParseFromString(std::string("\x08\x09\x12\x01y", 5)));
    request.mutable_options()->set_temperature(0.5f);
    ASSERT_TRUE(start(request));
    published->waitFor("g1", 1);

    aiwire::StartRequest plain = startRequest("g2", "  Hi  \n");
    plain.mutable_options()->set_max_output_tokens(12);
    plain.mutable_options()->set_temperature(-1);
    ASSERT_TRUE(start(plain));
    published->waitFor("g2", 1);

    const auto calls = model->streamCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].instructions, "A \n\nB");
    EXPECT_EQ(calls[0].prompt, "User:  Hi\n\nAssistant: Hello\n\nMessage: x\n\n\nMessage: y");
    EXPECT_EQ(calls[0].options.temperature, 0.5);
    EXPECT_FALSE(calls[0].options.maximumResponseTokens);
    EXPECT_FALSE(calls[0].options.greedy);
    EXPECT_FALSE(calls[1].instructions);
    EXPECT_EQ(calls[1].prompt, "User:   Hi");
    EXPECT_FALSE(calls[1].options.temperature);
    EXPECT_EQ(calls[1].options.maximumResponseTokens, 12u);
}

TEST_F(AiManagerTest, ChecksInsideTheGenerationEndItWithOneFailureEvent) {
    struct Row {
        const char* name;
        std::function<void(aiwire::StartRequest&)> shape;
        const char* event;
    };
    const Row rows[] = {
        {"a tool", [](aiwire::StartRequest& r) { r.add_tools()->set_name("t"); },
         "1 failure tools_unsupported: This model does not support Tamzil tool calls"},
        {"an assistant message with tool calls",
         [](aiwire::StartRequest& r) {
             auto* message = r.add_messages();
             message->set_role(aiwire::ASSISTANT);
             message->add_tool_calls()->set_name("t");
         },
         "1 failure tools_unsupported: This model does not support Tamzil tool calls"},
        {"a tool message", [](aiwire::StartRequest& r) { r.add_messages()->set_role(aiwire::TOOL); },
         "1 failure tools_unsupported: This model does not support Tamzil tool calls"},
        {"only system messages",
         [](aiwire::StartRequest& r) {
             r.clear_messages();
             r.add_messages()->set_role(aiwire::SYSTEM);
             r.mutable_messages(0)->set_text("be brief");
         },
         "1 failure empty_prompt: No prompt messages were provided"},
    };
    model->scriptStream({Step::snapshot("never")});
    int index = 0;
    for (const auto& row : rows) {
        const std::string id = "g" + std::to_string(++index);
        auto request = startRequest(id);
        row.shape(request);
        ASSERT_TRUE(start(request)) << row.name;
        EXPECT_EQ(aiDescribeAll(published->waitFor(id, 1)), std::vector<std::string>{row.event}) << row.name;
    }
    EXPECT_EQ(model->streamCalls().size(), 0u);

    model->setAvailability(false, "appleIntelligenceNotEnabled");
    ASSERT_TRUE(start(startRequest("off")));
    EXPECT_EQ(aiDescribeAll(published->waitFor("off", 1)),
              std::vector<std::string>{"1 failure model_unavailable: On-device model unavailable "
                                       "(unavailable(appleIntelligenceNotEnabled))"});
    EXPECT_EQ(model->streamCalls().size(), 0u);
}

TEST_F(AiManagerTest, SnapshotsBecomeNumberedDeltasAndTheDoneEventIsRecordedFirst) {
    model->scriptStream({Step::snapshot("He"), Step::snapshot("Hello", 5ms), Step::snapshot("Hello")});
    ASSERT_TRUE(start(startRequest("g1")));
    const std::vector<std::string> expected = {"1 delta He", "2 delta llo", "3 done STOP \"Hello\" usage"};
    EXPECT_EQ(aiDescribeAll(published->waitFor("g1", 3)), expected);
    const auto all = published->all();
    EXPECT_EQ(all[0].subject, subject);
    EXPECT_EQ(all[0].userId, "user-1");
    const auto finished = state("g1");
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->running());
    EXPECT_EQ(aiDescribe(finished->terminal()), "3 done STOP \"Hello\" usage");
    EXPECT_EQ(finished->terminal().done().usage().output_tokens(), 0u);

    model->scriptStream({Step::snapshot("Hello"), Step::snapshot("Bye"), Step::failure("the model stopped")});
    ASSERT_TRUE(start(startRequest("g2")));
    const std::vector<std::string> failed = {"1 delta Hello", "2 delta Bye", "3 failure generation_failed: the model stopped"};
    EXPECT_EQ(aiDescribeAll(published->waitFor("g2", 3)), failed);

    model->scriptStream({});
    ASSERT_TRUE(start(startRequest("g3")));
    EXPECT_EQ(aiDescribeAll(published->waitFor("g3", 1)), std::vector<std::string>{"1 done STOP \"\" usage"});
}

TEST_F(AiManagerTest, ACancelEndsTheGenerationAtItsNextSnapshotOrWait) {
    // The model ignores the cancellation while it works: the generation notices at the next snapshot.
    model->scriptStream({Step::snapshot("a"), Step::snapshot("ab"), Step::gateIgnoringCancellation(), Step::snapshot("abc")});
    ASSERT_TRUE(start(startRequest("g1")));
    published->waitFor("g1", 2);
    EXPECT_TRUE(cancel("g1"));
    EXPECT_TRUE(cancel("g1"));  // still running until the next snapshot
    model->openGate();
    const std::vector<std::string> expected = {"1 delta a", "2 delta b", "3 done CANCELLED \"\""};
    EXPECT_EQ(aiDescribeAll(published->waitFor("g1", 3)), expected);
    EXPECT_FALSE(cancel("g1"));

    // The model's own wait stops with a cancellation error.
    model->scriptStream({Step::snapshot("a"), Step::snapshot("ab"), Step::waitForCancellation()});
    ASSERT_TRUE(start(startRequest("g2")));
    published->waitFor("g2", 2);
    EXPECT_TRUE(cancel("g2"));
    EXPECT_EQ(aiDescribeAll(published->waitFor("g2", 3)), expected);
    EXPECT_FALSE(cancel("g2"));
    EXPECT_FALSE(cancel("unknown"));
    EXPECT_FALSE(cancel(""));
    EXPECT_EQ(aiDescribe(state("g2")->terminal()), "3 done CANCELLED \"\"");
}

TEST_F(AiManagerTest, AGenerationToADeviceWhoseTrustEndedIsCancelledWhileOthersGoOn) {
    model->scriptStream({Step::snapshot("a"), Step::gate(), Step::snapshot("ab"), Step::waitForCancellation()});
    ASSERT_TRUE(start(startRequest("g1")));
    published->waitFor("g1", 1);
    struct Row {
        const char* userId;
        const char* deviceId;
    };
    // Another device, the same device under another user, a device whose id begins the same.
    const Row others[] = {{"user-1", "phone-2"}, {"user-2", "phone-1"}, {"user-1", "phone"}};
    for (const auto& row : others)
        EXPECT_EQ(io.run(manager->cancelGenerationsTo(row.userId, row.deviceId)), 0u) << row.userId << " " << row.deviceId;
    model->openGate();
    EXPECT_EQ(aiDescribe(published->waitFor("g1", 2).back()), "2 delta b");

    EXPECT_EQ(io.run(manager->cancelGenerationsTo("user-1", "phone-1")), 1u);
    const std::vector<std::string> expected = {"1 delta a", "2 delta b", "3 done CANCELLED \"\""};
    EXPECT_EQ(aiDescribeAll(published->waitFor("g1", 3)), expected);
    EXPECT_FALSE(state("g1")->running());
    EXPECT_EQ(io.run(manager->cancelGenerationsTo("user-1", "phone-1")), 0u);

    // The model is free again for another device.
    model->scriptStream({Step::snapshot("x")});
    ASSERT_TRUE(io.run(manager->start(startRequest("g2"), "device.event.user-1.phone-2.ai.stream", "user-1")));
    EXPECT_EQ(aiDescribe(published->waitFor("g2", 2).back()), "2 done STOP \"x\" usage");
}

TEST_F(AiManagerTest, AModelWithoutSnapshotsEndsItsGenerationAfterTheTimeLimit) {
    manager = makeManager(100ms);
    model->scriptStream({Step::snapshot("a"), Step::waitForCancellation()});
    ASSERT_TRUE(start(startRequest("g1")));
    const std::vector<std::string> expected = {"1 delta a", "2 failure generation_failed: generation timed out"};
    EXPECT_EQ(aiDescribeAll(published->waitFor("g1", 2)), expected);
    model->scriptStream({Step::snapshot("b")});
    EXPECT_TRUE(start(startRequest("g2")));
    published->waitFor("g2", 2);
}

TEST_F(AiManagerTest, Only128FinishedGenerationsAreKept) {
    model->scriptStream({Step::snapshot("x")});
    for (int i = 0; i <= 128; ++i) {
        const std::string id = "g" + std::to_string(i);
        ASSERT_TRUE(start(startRequest(id)));
        published->waitFor(id, 2);
    }
    EXPECT_FALSE(state("g0"));
    EXPECT_TRUE(state("g1"));
    EXPECT_TRUE(state("g128"));
    EXPECT_TRUE(start(startRequest("g0")));
    EXPECT_EQ(published->waitFor("g0", 4).size(), 4u);
    EXPECT_FALSE(state("g1"));
}

TEST(AiLinuxModelTest, TheLinuxModelIsUnavailableAndItsGenerationsFail) {
    tamzil::testing::IoThread io;
    auto published = std::make_shared<AiPublishedEvents>();
    OnDeviceModelManager::Dependencies d;
    d.executor = io.executor();
    d.model = std::make_shared<UnavailableLanguageModel>();
    d.publishStream = [published](host::StreamGrant, std::string userId, std::string subject, std::string payload) {
        return aiRecordEvent(published, std::move(userId), std::move(subject), std::move(payload));
    };
    const auto manager = OnDeviceModelManager::create(std::move(d));
    const auto entry = io.run(manager->systemModel());
    EXPECT_EQ(entry.state(), aiwire::UNAVAILABLE);
    EXPECT_EQ(entry.detail(), "deviceNotEligible");
    EXPECT_EQ(manager->modelsRoot().filename(), "Models");
    EXPECT_EQ(manager->modelsRoot().parent_path().filename(), "Tamzil");

    aiwire::StartRequest request;
    request.set_generation_id("g1");
    request.set_model_id(OnDeviceModelManager::systemModelId);
    request.add_messages()->set_text("Hi");
    ASSERT_TRUE(io.run(manager->start(request, "device.event.user-1.phone-1.ai", "user-1")));
    EXPECT_EQ(aiDescribeAll(published->waitFor("g1", 1)),
              std::vector<std::string>{"1 failure model_unavailable: On-device model unavailable "
                                       "(unavailable(deviceNotEligible))"});
    io.settle();
}

}  // namespace
}  // namespace tamzil::ai::testing
