// The ai family's handlers without the bus: the method table, one-shot generation and the error mapping.
#include "Tamzil_Host/Ai/AiService.hpp"
#include "Tamzil_Host/Ai/OnDeviceModelError.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostBus/HostServiceFamilies.hpp"
#include "tests/Tamzil_Host/Ai/AiManagerTestSupport.hpp"

namespace tamzil::ai::testing {
namespace {

using namespace std::chrono_literals;

class AiServiceTest : public AiManagerTest {
protected:
    std::shared_ptr<AiService> service = makeService(120s);

    std::shared_ptr<AiService> makeService(std::chrono::steady_clock::duration responseTimeout) {
        return AiService::create({manager, model, responseTimeout});
    }

    static v1::ChatAiGenerateRequest generateRequest(const std::string& instructions, const std::string& prompt) {
        v1::ChatAiGenerateRequest request;
        request.set_task("summarize");
        request.set_instructions(instructions);
        request.set_prompt(prompt);
        return request;
    }

    std::string generated(const v1::ChatAiGenerateRequest& request) {
        const auto response = io.run(service->generate(request));
        return v1::ChatAiGenerateResponse::Status_Name(response.status()) + " \"" + response.text() + "\" \"" +
               response.error() + "\" " + v1::ChatAiGenerateResponse::Strategy_Name(response.strategy());
    }
};

TEST_F(AiServiceTest, TheTableHasSevenRowsAndTheHostsFamiliesServeIt) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : service->methodTable()) names.push_back(name);
    const std::vector<std::string> expected = {"cancel", "delete", "generate", "install", "list", "start", "status"};
    EXPECT_EQ(names, expected);
    host::HostFamilyServices services;
    services.ai = service.get();
    const host::HostServiceFamilies wired(services);
    EXPECT_EQ(wired.families().ai, &service->methodTable());
}

TEST_F(AiServiceTest, OneShotGenerationTellsEveryOutcomeInItsReply) {
    model->scriptAnswer("  Hi there \n");
    EXPECT_EQ(generated(generateRequest("  be brief\n", "\n Say hi ")), "OK \"Hi there\" \"\" FREEFORM");
    EXPECT_EQ(generated(generateRequest(" \n", " \n\t ")), "FAILED \"\" \"Empty prompt.\" STRATEGY_UNSPECIFIED");
    model->scriptAnswer(" \n ");
    EXPECT_EQ(generated(generateRequest("", "Say hi")), "FAILED \"\" \"Model returned no text.\" STRATEGY_UNSPECIFIED");
    model->scriptAnswer("the model broke", true);
    EXPECT_EQ(generated(generateRequest("", "Say hi")), "FAILED \"\" \"the model broke\" STRATEGY_UNSPECIFIED");

    auto greedy = generateRequest("", "Say hi");
    greedy.mutable_options()->set_greedy(true);
    greedy.mutable_options()->set_temperature(0);
    auto warm = generateRequest("", "Say hi");
    warm.mutable_options()->set_temperature(0.7f);
    model->scriptAnswer("ok");
    EXPECT_EQ(generated(greedy), "OK \"ok\" \"\" FREEFORM");
    EXPECT_EQ(generated(warm), "OK \"ok\" \"\" FREEFORM");

    const auto calls = model->respondCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].instructions, "be brief");
    EXPECT_EQ(calls[0].prompt, "Say hi");
    EXPECT_FALSE(calls[0].options.greedy);
    EXPECT_FALSE(calls[0].options.temperature);
    EXPECT_FALSE(calls[1].instructions);
    EXPECT_TRUE(calls[3].options.greedy);
    EXPECT_FALSE(calls[3].options.temperature);
    EXPECT_FALSE(calls[3].options.maximumResponseTokens);
    EXPECT_FALSE(calls[4].options.greedy);
    EXPECT_EQ(calls[4].options.temperature, static_cast<double>(0.7f));

    model->setAvailability(false, "modelNotReady");
    EXPECT_EQ(generated(generateRequest("", "Say hi")), "UNSUPPORTED \"\" \"modelNotReady\" STRATEGY_UNSPECIFIED");
    EXPECT_EQ(model->respondCalls().size(), 5u);
}

TEST_F(AiServiceTest, AHungModelFailsTheOneShotAfterTheTimeLimit) {
    service = makeService(100ms);
    model->scriptAnswer("", false, true);
    EXPECT_EQ(generated(generateRequest("", "Say hi")), "FAILED \"\" \"generation timed out\" STRATEGY_UNSPECIFIED");
}

std::string aiSubjectOutcome(std::optional<std::string> subject) {
    bus::BusRequestContext context;
    context.streamSubject = std::move(subject);
    try {
        return AiService::requireStreamSubject(context, "user-1");
    } catch (const host::BrokerError& broker) {
        return std::string(bus::wireString(broker.code())) + ": " + broker.message();
    }
}

TEST(AiStreamSubjectTest, OnlyThePlainDeviceEventSubjectsOfTheUserPass) {
    const std::string outside = "INVALID_ARGUMENT: stream subject escapes the caller's device.event namespace";
    const std::pair<std::optional<std::string>, std::string> rows[] = {
        {std::nullopt, "INVALID_ARGUMENT: ai.start requires X-Stream-Subject"},
        {"", "INVALID_ARGUMENT: ai.start requires X-Stream-Subject"},
        {"device.event.user-1.phone-1.ai", "device.event.user-1.phone-1.ai"},
        {"device.event.user-10.phone-1.ai", outside},
        {"device.event.user-1", outside},
        {"device.event.user-1.phone-1.>", outside},
        {"device.event.user-1..ai", outside},
        {"device.event.user-1.phone 1.ai", outside},
    };
    for (const auto& [subject, expected] : rows) EXPECT_EQ(aiSubjectOutcome(subject), expected) << subject.value_or("-");
}

std::string aiMapped(std::exception_ptr error) {
    try {
        std::rethrow_exception(AiService::mapManagerError(std::move(error)));
    } catch (const host::BrokerError& broker) {
        return std::string(bus::wireString(broker.code())) + ": " + broker.message();
    } catch (const std::exception& other) {
        return std::string("unchanged: ") + other.what();
    }
}

TEST(AiManagerErrorMappingTest, ABusyModelIsAConflictAndEveryOtherCaseAnInvalidArgument) {
    using Case = OnDeviceModelError::Case;
    const std::pair<Case, const char*> rows[] = {
        {Case::modelBusy, "CONFLICT: Model is currently in use"},
        {Case::unknownModel, "INVALID_ARGUMENT: Unknown on-device model: m"},
        {Case::missingGenerationID, "INVALID_ARGUMENT: Missing generation_id"},
        {Case::generationIDConflict, "INVALID_ARGUMENT: generation_id already belongs to another request"},
        {Case::systemModelCannotBeDeleted, "INVALID_ARGUMENT: Apple's system model cannot be deleted"},
    };
    for (const auto& [which, expected] : rows)
        EXPECT_EQ(aiMapped(std::make_exception_ptr(OnDeviceModelError(which, "m"))), expected);
    EXPECT_EQ(aiMapped(std::make_exception_ptr(std::runtime_error("other"))), "unchanged: other");
}

}  // namespace
}  // namespace tamzil::ai::testing
