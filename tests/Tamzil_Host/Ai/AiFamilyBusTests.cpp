// The ai family end to end: a phone's calls over a real nats-server through the host bus's ai path,
// streamed generations read by a subscriber on the device-event subject.
#include "Tamzil_Host/Ai/AiService.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Tamzil_Host/Ai/ScriptedLanguageModel.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"

#include <algorithm>

namespace tamzil::host::testing {
namespace {

namespace aiwire = v1::ai;
using ai::OnDeviceModelManager;
using ai::testing::ScriptedStep;

constexpr const char* aiStreamSubject = "device.event.user-1.phone-1.ai.stream";

class AiFamilyBusTest : public HostBusTest {
protected:
    std::shared_ptr<ai::testing::ScriptedLanguageModel> model =
        std::make_shared<ai::testing::ScriptedLanguageModel>(io.get_executor());
    std::shared_ptr<OnDeviceModelManager> manager = makeManager();
    std::shared_ptr<ai::AiService> service = ai::AiService::create({manager, model});

    std::shared_ptr<OnDeviceModelManager> makeManager() {
        OnDeviceModelManager::Dependencies d;
        d.executor = io.get_executor();
        d.model = model;
        d.publishStream = [this](StreamGrant grant, std::string userId, std::string subject, std::string payload) {
            return forwardToBus(this, grant, std::move(userId), std::move(subject), std::move(payload));
        };
        return OnDeviceModelManager::create(std::move(d));
    }

    // The host's own wiring, to the host bus made once the test brings it up.
    static asio::awaitable<void> forwardToBus(AiFamilyBusTest* self, StreamGrant grant, std::string userId,
                                              std::string subject, std::string payload) {
        if (const auto bus = self->hostBus)
            co_await ai::AiService::streamsThrough(bus)(grant, std::move(userId), std::move(subject), std::move(payload));
    }

    asio::awaitable<void> bringUp() {
        auto d = dependencies();
        d.families.ai = &service->methodTable();
        co_await bringUpSignedIn(std::move(d));
    }

    // A signed call of the paired phone on the user lane.
    asio::awaitable<std::string> userCall(std::string method, std::string payload) {
        const bus::BusMessage reply =
            co_await phoneClient(true).call(hostId, "ai." + method, std::move(payload), std::nullopt, answerLimit);
        co_return reply.payload;
    }

    template <class Reply>
    asio::awaitable<Reply> userReply(std::string method, std::string payload) {
        const std::string bytes = co_await userCall(std::move(method), std::move(payload));
        co_return proto::decode<Reply>(bytes);
    }

    template <class Reply>
    asio::awaitable<Reply> serviceReply(std::string method, std::string payload,
                                        std::optional<std::string> streamSubject = aiStreamSubject) {
        const std::string bytes = co_await serviceCall(std::move(method), std::move(payload), std::move(streamSubject));
        co_return proto::decode<Reply>(bytes);
    }

    // A call on the service lane, with the stream subject when given.
    asio::awaitable<std::string> serviceCall(std::string method, std::string payload,
                                             std::optional<std::string> streamSubject = aiStreamSubject) {
        bus::BusOutgoingHeaders headers{{"X-From-Device", "svc-1"}, {"X-From-Client-Type", "service"}};
        if (streamSubject) headers["X-Stream-Subject"] = *streamSubject;
        const bus::BusMessage reply = co_await phone->request(bus::BusSubjects::srpc("user-1", hostId, "ai." + method),
                                                              std::move(payload), headers, answerLimit);
        co_return reply.payload;
    }

    // The reply payload, or "<code>: <message>".
    asio::awaitable<std::string> serviceOutcome(std::string method, std::string payload,
                                                std::optional<std::string> streamSubject = aiStreamSubject) {
        std::string result;
        try {
            result = co_await serviceCall(std::move(method), std::move(payload), std::move(streamSubject));
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }

    static std::string startPayload(const std::string& generationId,
                                    const std::string& modelId = OnDeviceModelManager::systemModelId) {
        aiwire::StartRequest request;
        request.set_generation_id(generationId);
        request.set_model_id(modelId);
        request.add_messages()->set_role(aiwire::USER);
        request.mutable_messages(0)->set_text("Hi");
        return request.SerializeAsString();
    }

    static std::string installPayload(const std::string& modelId) {
        aiwire::InstallRequest request;
        request.set_model_id(modelId);
        return request.SerializeAsString();
    }

    static std::string deletePayload(const std::string& modelId) {
        aiwire::DeleteRequest request;
        request.set_model_id(modelId);
        return request.SerializeAsString();
    }

    static std::string statusPayload(const std::string& modelId, const std::string& generationId) {
        aiwire::StatusRequest request;
        request.set_model_id(modelId);
        request.set_generation_id(generationId);
        return request.SerializeAsString();
    }

    static std::string generatePayload(const std::string& prompt) {
        v1::ChatAiGenerateRequest request;
        request.set_prompt(prompt);
        return request.SerializeAsString();
    }

    struct Refusal {
        std::string method;
        std::string payload;
        std::string outcome;
    };

    // What the user lane refuses, with the reply's error.
    static std::vector<Refusal> userLaneRefusals() {
        return {
            {"install", installPayload("x"), "INVALID_ARGUMENT: Unknown on-device model: x"},
            {"delete", deletePayload("apple-foundation-default"), "INVALID_ARGUMENT: Apple's system model cannot be deleted"},
            {"delete", deletePayload("x"), "INVALID_ARGUMENT: Unknown on-device model: x"},
            {"status", "", "INVALID_ARGUMENT: status requires model_id or generation_id"},
            {"status", statusPayload("x", ""), "INVALID_ARGUMENT: unknown on-device model: x"},
            {"status", statusPayload("x", "g1"), "INVALID_ARGUMENT: unknown on-device model: x"},
            {"nope", "", "UNSUPPORTED: unknown ai method: nope"},
            {"start", startPayload("g1"), "PERMISSION: ai.start requires the service lane"},
            {"cancel", cancelPayload("g1"), "PERMISSION: ai.cancel requires the service lane"},
        };
    }

    // Stream subjects start refuses, with the reply's error. (An empty header value cannot
    // cross libnats 3.4 intact; the service cases check it.)
    static std::vector<std::pair<std::optional<std::string>, std::string>> subjectRefusals() {
        const std::string outside = "INVALID_ARGUMENT: stream subject escapes the caller's device.event namespace";
        return {
            {std::nullopt, "INVALID_ARGUMENT: ai.start requires X-Stream-Subject"},
            {"device.event.user-2.phone-1.ai", outside},
            {"device.event.user-1.phone-1.*", outside},
            {"device.event.user-1.>", outside},
            {"rpc.user-1.phone-1.ai", outside},
        };
    }

    static std::string cancelPayload(const std::string& generationId) {
        aiwire::CancelRequest request;
        request.set_generation_id(generationId);
        return request.SerializeAsString();
    }

    // "<seq> <kind> <text>" of the next event on the subscription.
    static asio::awaitable<std::string> nextEvent(bus::BusStream<bus::BusMessage>& events) {
        const auto message = co_await bus::testing::nextWithin(events);
        if (!message) throw std::runtime_error("the event subscription ended");
        const auto event = proto::decode<aiwire::StreamEvent>(message->payload);
        std::string text = event.generation_id() + " " + std::to_string(event.seq()) + " ";
        if (event.has_text_delta()) text += "delta " + event.text_delta().text();
        if (event.has_done())
            text += "done " + aiwire::FinishReason_Name(event.done().finish_reason()) + " " + event.done().text();
        if (event.has_failure()) text += "failure " + event.failure().code();
        co_return text;
    }

    asio::awaitable<aiwire::GenerationState> terminalState(std::string generationId) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        asio::steady_timer pause(io);
        for (;;) {
            const auto state = co_await manager->generationState(generationId);
            if (state && state->has_terminal()) co_return *state;
            if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("no terminal event recorded");
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
};

TEST_F(AiFamilyBusTest, ThePhoneReadsTheCatalogAndModelAnswersOnTheUserLane) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const std::string listed = co_await userCall("list", "");
        const auto catalog = proto::decode<aiwire::ListResponse>(listed);
        if (catalog.models_size() != 1) throw std::runtime_error("the catalog holds one model");
        const auto& entry = catalog.models(0);
        EXPECT_EQ(entry.id(), "apple-foundation-default");
        EXPECT_EQ(entry.name(), "Apple On-Device Foundation Model");
        EXPECT_EQ(entry.runtime(), aiwire::APPLE_FOUNDATION);
        EXPECT_EQ(entry.state(), aiwire::AVAILABLE);
        EXPECT_EQ(entry.context_window_tokens(), 4096u);
        EXPECT_FALSE(entry.supports_tools());
        EXPECT_TRUE(entry.supports_streaming());
        EXPECT_EQ(entry.download_size_bytes() + entry.installed_size_bytes(), 0);
        EXPECT_EQ(entry.detail(), "Built into macOS; no install required");
        // Unknown fields are read past: the reply is the same.
        EXPECT_EQ(co_await userCall("list", std::string("\x50\x01", 2)), listed);

        model->setAvailability(false);
        const auto unavailable = co_await userReply<aiwire::ListResponse>("list", "");
        EXPECT_EQ(unavailable.models(0).state(), aiwire::UNAVAILABLE);
        EXPECT_EQ(unavailable.models(0).detail(), "deviceNotEligible");
        const auto installed = co_await userReply<aiwire::InstallResponse>("install", installPayload("apple-foundation-default"));
        EXPECT_EQ(installed.operation_id(), "");
        EXPECT_EQ(installed.state(), aiwire::UNAVAILABLE);

        const auto both = co_await userReply<aiwire::StatusResponse>("status", statusPayload("apple-foundation-default", "unknown"));
        EXPECT_EQ(both.model().detail(), "deviceNotEligible");
        EXPECT_FALSE(both.has_generation());
        EXPECT_EQ(co_await userCall("status", statusPayload("", "unknown")), "");
        const auto generated = co_await userReply<v1::ChatAiGenerateResponse>("generate", generatePayload("Hi"));
        EXPECT_EQ(generated.status(), v1::ChatAiGenerateResponse::UNSUPPORTED);
        EXPECT_EQ(generated.error(), "deviceNotEligible");

        for (const auto& refusal : userLaneRefusals()) {
            const std::string result = co_await outcome(phoneClient(true), "ai." + refusal.method, refusal.payload);
            EXPECT_EQ(result, refusal.outcome) << refusal.method;
        }
        EXPECT_TRUE(model->streamCalls().empty());
    });
}

TEST_F(AiFamilyBusTest, StreamedGenerationsAreStartedAndCancelledOnTheServiceLane) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        auto events = co_await phone->subscribeTransient(aiStreamSubject);
        co_await phone->flush();

        model->scriptStream({ScriptedStep::snapshot("He"), ScriptedStep::snapshot("Hello", 5ms), ScriptedStep::snapshot("Hello")});
        const auto started = co_await serviceReply<aiwire::StartResponse>("start", startPayload("g1"));
        EXPECT_EQ(started.generation_id(), "g1");
        EXPECT_TRUE(started.accepted());
        EXPECT_EQ(co_await nextEvent(events), "g1 1 delta He");
        EXPECT_EQ(co_await nextEvent(events), "g1 2 delta llo");
        EXPECT_EQ(co_await nextEvent(events), "g1 3 done STOP Hello");

        const auto status = co_await serviceReply<aiwire::StatusResponse>("status", statusPayload("apple-foundation-default", "g1"));
        EXPECT_EQ(status.model().id(), "apple-foundation-default");
        EXPECT_FALSE(status.generation().running());
        EXPECT_EQ(status.generation().terminal().seq(), 3u);
        EXPECT_EQ(status.generation().terminal().done().text(), "Hello");

        const auto again = co_await serviceReply<aiwire::StartResponse>("start", startPayload("g1"));
        EXPECT_FALSE(again.accepted());
        EXPECT_EQ(co_await serviceOutcome("start", startPayload("g1", "m2")), "INVALID_ARGUMENT: Unknown on-device model: m2");
        EXPECT_EQ(co_await serviceCall("cancel", cancelPayload("g1")), "");  // cancelled false
        EXPECT_EQ(model->streamCalls().size(), 1u);

        model->scriptStream({ScriptedStep::snapshot("a"), ScriptedStep::snapshot("ab"), ScriptedStep::waitForCancellation()});
        const auto second = co_await serviceReply<aiwire::StartResponse>("start", startPayload("g2"));
        EXPECT_TRUE(second.accepted());
        EXPECT_EQ(co_await nextEvent(events), "g2 1 delta a");
        EXPECT_EQ(co_await nextEvent(events), "g2 2 delta b");
        EXPECT_EQ(co_await serviceOutcome("start", startPayload("g3")), "CONFLICT: Model is currently in use");
        const auto cancelled = co_await serviceReply<aiwire::CancelResponse>("cancel", cancelPayload("g2"));
        EXPECT_TRUE(cancelled.cancelled());
        EXPECT_EQ(co_await nextEvent(events), "g2 3 done CANCELLED ");
        EXPECT_EQ(co_await serviceCall("cancel", cancelPayload("g2")), "");
    });
}

// A generation started on the service lane streams to the subject it named, its own or a trusted
// device's, on the service call's grant; a subject naming a device whose trust ended gets nothing.
TEST_F(AiFamilyBusTest, AServiceLaneStreamGoesToItsSubjectUnlessItNamesARevokedDevice) {
    run([&]() -> asio::awaitable<void> {
        auto d = dependencies();
        d.families.ai = &service->methodTable();
        d.deviceTrusted = [this](const std::string& userId, const std::string& deviceId) {
            return trusted.isTrusted(deviceId, userId);
        };
        // As the application tells the host bus.
        trusted.observeTrustEnded([this](const std::string& deviceId, const std::string& userId) {
            if (hostBus) hostBus->noteTrustEnded(deviceId, userId);
        });
        co_await bringUpSignedIn(std::move(d));
        auto events = co_await phone->subscribeTransient("device.event.user-1.>");
        co_await phone->flush();

        const std::string own = "device.event.user-1.svc-1.ai.g1";
        model->scriptStream({ScriptedStep::snapshot("Hi")});
        EXPECT_TRUE((co_await serviceReply<aiwire::StartResponse>("start", startPayload("g1"), own)).accepted());
        EXPECT_EQ(co_await nextEvent(events), "g1 1 delta Hi");
        EXPECT_EQ(co_await nextEvent(events), "g1 2 done STOP Hi");
        model->scriptStream({ScriptedStep::snapshot("Yo")});
        EXPECT_TRUE((co_await serviceReply<aiwire::StartResponse>("start", startPayload("g2"), aiStreamSubject)).accepted());
        EXPECT_EQ(co_await nextEvent(events), "g2 1 delta Yo");
        EXPECT_EQ(co_await nextEvent(events), "g2 2 done STOP Yo");

        trusted.revoke(phoneId);
        const std::size_t from = lineCount();
        model->scriptStream({ScriptedStep::snapshot("No")});
        EXPECT_TRUE((co_await serviceReply<aiwire::StartResponse>("start", startPayload("g3"), aiStreamSubject)).accepted());
        co_await terminalState("g3");
        const std::string dropped = "publish dropped — device not trusted";
        const auto stoppedFrame = [&](const std::string& line) {
            return line.find(dropped) != std::string::npos && line.find(aiStreamSubject) != std::string::npos;
        };
        // Its delta and then its done event, published after the record, are both stopped.
        const std::vector<std::string> fragments = {dropped, aiStreamSubject};
        std::size_t next = from;
        for (int seen = 0; seen < 2; ++seen) {
            co_await waitForFragments(fragments, next);
            const auto all = lines();
            while (next < all.size() && !stoppedFrame(all[next])) ++next;
            ++next;
        }
        // The lane keeps its order: a frame sent after them arrives with nothing of theirs before it.
        co_await hostBus->publishServiceStream("user-1", own, "marker", {});
        const auto after = co_await bus::testing::nextWithin(events);
        EXPECT_EQ(after->subject, own);
        EXPECT_EQ(after->payload, "marker");
        const auto all = lines();
        EXPECT_EQ(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), stoppedFrame), 2);
    });
}

TEST_F(AiFamilyBusTest, StreamSubjectsAreCheckedBeforeTheRequest) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        for (const auto& [subject, expected] : subjectRefusals()) {
            // No generation id, no model: the subject fails first.
            EXPECT_EQ(co_await serviceOutcome("start", "", subject), expected) << subject.value_or("(none)");
        }
        EXPECT_TRUE(model->streamCalls().empty());
    });
}

TEST_F(AiFamilyBusTest, EventsOfAStoppedOrChangedSessionAreDroppedAndTheTerminalEventIsStillRecorded) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        auto events = co_await phone->subscribeTransient(aiStreamSubject);
        co_await phone->flush();
        model->scriptStream({ScriptedStep::snapshot("Hel"), ScriptedStep::gate(), ScriptedStep::snapshot("Hello")});
        const auto started = co_await serviceReply<aiwire::StartResponse>("start", startPayload("g1"));
        EXPECT_TRUE(started.accepted());
        EXPECT_EQ(co_await nextEvent(events), "g1 1 delta Hel");

        std::size_t from = lineCount();
        signedIn.set(std::nullopt);
        co_await waitForLine("bus down", R"("reason":"signed out")", from);
        model->openGate();
        const auto finished = co_await terminalState("g1");
        EXPECT_EQ(finished.terminal().seq(), 3u);
        EXPECT_EQ(finished.terminal().done().text(), "Hello");
        co_await waitForLine("stream publish dropped — bus down", aiStreamSubject, from);

        // A later user's session never carries the first user's events.
        from = lineCount();
        signedIn.set("user-2");
        co_await waitForLine("bus up — rpc server registered", "rpc.user-2.mac-1", from);
        model->scriptStream({ScriptedStep::snapshot("x")});
        aiwire::StartRequest request;
        request.set_generation_id("g2");
        request.set_model_id(OnDeviceModelManager::systemModelId);
        request.add_messages()->set_text("Hi");
        const bool accepted = co_await manager->start(request, aiStreamSubject, "user-1");
        EXPECT_TRUE(accepted);
        const auto second = co_await terminalState("g2");
        EXPECT_EQ(second.terminal().seq(), 2u);
        co_await waitForLine("stream publish dropped — user changed", aiStreamSubject, from);
    });
}

}  // namespace
}  // namespace tamzil::host::testing
