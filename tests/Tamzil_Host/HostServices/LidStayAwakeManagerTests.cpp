#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/LidStayAwakeManager.hpp"
#include "tests/Tamzil_Host/HostServices/ManualSerialQueue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tamzil;
using platform::ServiceRegistrationStatus;
using tamzil::testing::ManualSerialQueue;

struct Request {
    double at;
    bool on;
    friend bool operator==(const Request&, const Request&) = default;
};

// The helper's side: records each request with its virtual time and answers
// at once, or keeps its reply back.
struct LidKeeperFakeHelper final : platform::PowerHelperConnector {
    struct Connection final : platform::PowerHelperConnection {
        LidKeeperFakeHelper& helper;
        explicit Connection(LidKeeperFakeHelper& owner) : helper(owner) {}
        void setDisableSleep(bool disable, Reply reply) override {
            helper.requests.push_back({helper.queue->now().count(), disable});
            if (helper.answers) reply(true, std::nullopt);
        }
        void invalidate() override { ++helper.invalidated; }
    };

    std::shared_ptr<platform::PowerHelperConnection> connect(Handlers handlers) override {
        ++connections;
        lastHandlers = std::move(handlers);
        return std::make_shared<Connection>(*this);
    }

    std::shared_ptr<ManualSerialQueue> queue;
    std::vector<Request> requests;
    bool answers = true;
    int connections = 0;
    int invalidated = 0;
    Handlers lastHandlers;
};

struct FakeRegistration final : platform::ServiceRegistration {
    ServiceRegistrationStatus current = ServiceRegistrationStatus::enabled;
    int registrations = 0;
    ServiceRegistrationStatus status() override { return current; }
    void registerService() override {
        ++registrations;
        throw std::runtime_error("unit not installed");
    }
};

struct FakeThermal final : platform::ThermalStateSource {
    platform::ThermalState state = platform::ThermalState::nominal;
    platform::ThermalState current() const override { return state; }
};

class LidStayAwake : public ::testing::Test {
protected:
    LidStayAwake() {
        helper->queue = queue;
        manager = std::make_shared<host::LidStayAwakeManager>(
            host::LidStayAwakeManager::Dependencies{queue, registration, helper, thermal}, logger);
    }

    std::vector<Request> requestsAfter(double from) const {
        std::vector<Request> later;
        for (const auto& request : helper->requests)
            if (request.at >= from) later.push_back(request);
        return later;
    }

    std::shared_ptr<ManualSerialQueue> queue = std::make_shared<ManualSerialQueue>();
    std::shared_ptr<LidKeeperFakeHelper> helper = std::make_shared<LidKeeperFakeHelper>();
    std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
    std::shared_ptr<FakeThermal> thermal = std::make_shared<FakeThermal>();
    platform::CapturingSystemLog systemLog;
    std::shared_ptr<platform::CapturingSystemLog> capture{std::shared_ptr<platform::CapturingSystemLog>(), &systemLog};
    host::RemoteLogger logger{capture};
    std::shared_ptr<host::LidStayAwakeManager> manager;
};

TEST_F(LidStayAwake, HoldRetriesOnceThenReassertsHourly) {
    manager->assertionHeld();
    queue->advance(std::chrono::hours(2) + std::chrono::seconds(60));
    const std::vector<Request> expected = {{0, true}, {30, true}, {3630, true}, {7230, true}};
    EXPECT_EQ(helper->requests, expected);
    EXPECT_EQ(helper->connections, 1);
}

TEST_F(LidStayAwake, ReleaseKeepsAwakeForTheGraceThenSwitchesBack) {
    manager->assertionHeld();
    queue->advance(std::chrono::seconds(100));
    manager->assertionReleased();
    queue->advance(std::chrono::seconds(1000));
    const std::vector<Request> expected = {{280, false}, {310, false}};
    EXPECT_EQ(requestsAfter(100), expected);
}

TEST_F(LidStayAwake, NewHoldDuringTheGraceCancelsItsEnd) {
    manager->assertionHeld();
    queue->advance(std::chrono::seconds(100));
    manager->assertionReleased();
    queue->advance(std::chrono::seconds(60));
    manager->assertionHeld();
    queue->advance(std::chrono::seconds(1000));
    for (const auto& request : requestsAfter(100)) EXPECT_TRUE(request.on) << request.at;
}

TEST_F(LidStayAwake, SilentHelperIsAskedEveryThirtySeconds) {
    helper->answers = false;
    manager->assertionHeld();
    queue->advance(std::chrono::seconds(125));
    const std::vector<Request> expected = {{0, true}, {30, true}, {60, true}, {90, true}, {120, true}};
    EXPECT_EQ(helper->requests, expected);
}

TEST_F(LidStayAwake, HeatSuspendsTheWish) {
    manager->start();
    manager->assertionHeld();
    queue->advance(std::chrono::seconds(60));
    thermal->state = platform::ThermalState::serious;
    queue->advance(std::chrono::seconds(10));
    ASSERT_FALSE(helper->requests.empty());
    EXPECT_FALSE(helper->requests.back().on);
    thermal->state = platform::ThermalState::fair;
    queue->advance(std::chrono::seconds(10));
    EXPECT_TRUE(helper->requests.back().on);
    const auto lines = systemLog.lines("power");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        R"([power] lid stay-awake thermal state changed {"thermal":2,"stayAwake":"suspended"})"),
              lines.end());
}

TEST_F(LidStayAwake, UnapprovedDaemonIsReportedOnceAndNeverAsked) {
    registration->current = ServiceRegistrationStatus::requiresApproval;
    manager->start();
    manager->assertionHeld();
    queue->advance(std::chrono::seconds(300));
    EXPECT_TRUE(helper->requests.empty());
    int warnings = 0;
    for (const auto& line : systemLog.lines("power"))
        if (line == R"([power] lid stay-awake daemon not enabled; Mac will sleep on lid-close until approved {"status":2})") ++warnings;
    EXPECT_EQ(warnings, 1);
}

TEST_F(LidStayAwake, StartRegistersAMissingDaemon) {
    registration->current = ServiceRegistrationStatus::notFound;
    manager->start();
    EXPECT_EQ(registration->registrations, 1);
    EXPECT_EQ(systemLog.lines("power").front(), R"([power] lid stay-awake daemon register failed {"error":"unit not installed"})");
}

TEST_F(LidStayAwake, QuitSendsFalseOnceAndCloses) {
    manager->assertionHeld();
    queue->advance(std::chrono::seconds(40));
    const auto before = helper->requests.size();
    manager->shutdown();
    queue->advance(std::chrono::hours(5));
    ASSERT_EQ(helper->requests.size(), before + 1);
    EXPECT_FALSE(helper->requests.back().on);
    EXPECT_EQ(helper->invalidated, 1);
}

TEST_F(LidStayAwake, LostConnectionIsRebuiltAtTheNextSend) {
    manager->assertionHeld();
    queue->advance(std::chrono::seconds(40));
    helper->lastHandlers.requestFailed("connection refused");
    queue->advance(std::chrono::seconds(31));
    EXPECT_EQ(helper->connections, 2);
    EXPECT_EQ(helper->requests.back().at, 70);
    EXPECT_EQ(systemLog.lines("power")[4], R"([power] lid stay-awake xpc error {"error":"connection refused"})");
}

}  // namespace
