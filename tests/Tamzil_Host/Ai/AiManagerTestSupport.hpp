// The model manager over a scripted model on a test's io thread, with the events it publishes recorded.
#pragma once

#include "Tamzil_Host/Ai/OnDeviceModelManager.hpp"
#include "tests/Tamzil_Host/Ai/ScriptedLanguageModel.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace tamzil::ai::testing {

namespace aiwire = v1::ai;

// One event as handed to the bus.
struct AiPublishedEvent {
    std::string userId;
    std::string subject;
    aiwire::StreamEvent event;
};

class AiPublishedEvents {
public:
    void add(AiPublishedEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<AiPublishedEvent> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events of one generation once it has at least count of them; throws after the deadline.
    std::vector<aiwire::StreamEvent> waitFor(const std::string& generationId, std::size_t count) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::vector<aiwire::StreamEvent> found;
            for (const auto& published : all())
                if (published.event.generation_id() == generationId) found.push_back(published.event);
            if (found.size() >= count) return found;
            if (std::chrono::steady_clock::now() >= until)
                throw std::runtime_error("generation " + generationId + " published too few events");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<AiPublishedEvent> events_;
};

// A publishStream that keeps what it is handed.
inline boost::asio::awaitable<void> aiRecordEvent(std::shared_ptr<AiPublishedEvents> events, std::string userId,
                                                  std::string subject, std::string payload) {
    aiwire::StreamEvent event;
    if (!event.ParseFromString(payload)) throw std::runtime_error("unreadable event");
    events->add({std::move(userId), std::move(subject), std::move(event)});
    co_return;
}

class AiManagerTest : public ::testing::Test {
protected:
    static constexpr const char* subject = "device.event.user-1.phone-1.ai.stream";

    tamzil::testing::IoThread io;
    std::shared_ptr<ScriptedLanguageModel> model = std::make_shared<ScriptedLanguageModel>(io.executor());
    std::shared_ptr<AiPublishedEvents> published = std::make_shared<AiPublishedEvents>();
    std::shared_ptr<OnDeviceModelManager> manager = makeManager(std::chrono::seconds(120));

    ~AiManagerTest() override { io.settle(); }

    std::shared_ptr<OnDeviceModelManager> makeManager(std::chrono::steady_clock::duration snapshotTimeout) {
        OnDeviceModelManager::Dependencies d;
        d.executor = io.executor();
        d.model = model;
        d.publishStream = [events = published](host::StreamGrant, std::string userId, std::string subject, std::string payload) {
            return aiRecordEvent(events, std::move(userId), std::move(subject), std::move(payload));
        };
        d.snapshotTimeout = snapshotTimeout;
        return OnDeviceModelManager::create(std::move(d));
    }

    static aiwire::StartRequest startRequest(const std::string& generationId, const std::string& prompt = "Hi",
                                             const std::string& modelId = OnDeviceModelManager::systemModelId) {
        aiwire::StartRequest request;
        request.set_generation_id(generationId);
        request.set_model_id(modelId);
        auto* message = request.add_messages();
        message->set_role(aiwire::USER);
        message->set_text(prompt);
        return request;
    }

    bool start(aiwire::StartRequest request) { return io.run(manager->start(std::move(request), subject, "user-1")); }

    // "ok <accepted>" or the manager's error description.
    std::string startOutcome(aiwire::StartRequest request) {
        try {
            return start(std::move(request)) ? "accepted" : "not accepted";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    std::optional<aiwire::GenerationState> state(const std::string& generationId) {
        return io.run(manager->generationState(generationId));
    }
    bool cancel(const std::string& generationId) { return io.run(manager->cancel(generationId)); }
};

}  // namespace tamzil::ai::testing
