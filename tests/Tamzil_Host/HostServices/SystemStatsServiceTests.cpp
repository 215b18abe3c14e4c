#include "Tamzil_Host/HostServices/SystemStatsService.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <nats/nats.h>

#include <gtest/gtest.h>

namespace {

// 8-4-4-4-12 upper-case hexadecimal digits.
bool isUpperCaseUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

using namespace tamzil;
using host::SystemStatsService;
using platform::HostStatistics;
namespace sys = tamzil::v1::system;
using namespace std::chrono_literals;

// A plain libnats client of the test server: publishes for the service and
// subscribes as the phone.
class NatsClient {
public:
    explicit NatsClient(const tamzil::testing::NatsTestServer& server) {
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        natsOptions_SetURL(options, server.url().c_str());
        natsOptions_SetToken(options, server.token().c_str());
        const auto status = natsConnection_Connect(&connection_, options);
        natsOptions_Destroy(options);
        if (status != NATS_OK) throw std::runtime_error("cannot connect to the test server");
    }
    ~NatsClient() { natsConnection_Destroy(connection_); }

    SystemStatsService::Publisher publisher() {
        return [this](std::string user, std::string device, std::string event, std::string payload) -> boost::asio::awaitable<void> {
            const auto subject = bus::BusSubjects::deviceEvent(user, device, event);
            natsConnection_Publish(connection_, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
            co_return;
        };
    }

    natsSubscription* subscribe(const std::string& subject) {
        natsSubscription* subscription = nullptr;
        natsConnection_SubscribeSync(&subscription, connection_, subject.c_str());
        natsConnection_Flush(connection_);
        return subscription;
    }

private:
    natsConnection* connection_ = nullptr;
};

// The next sample on a subscription, or nullopt after the wait.
std::optional<sys::StatsSample> nextSample(natsSubscription* subscription, std::chrono::milliseconds wait) {
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, subscription, static_cast<int64_t>(wait.count())) != NATS_OK) return std::nullopt;
    sys::StatsSample sample;
    sample.ParseFromArray(natsMsg_GetData(message), natsMsg_GetDataLength(message));
    natsMsg_Destroy(message);
    return sample;
}

bus::BusRequestContext from(std::optional<std::string> device) {
    bus::BusRequestContext context;
    context.event = "system.stats_subscribe";
    context.fromDevice = std::move(device);
    return context;
}

class Stats : public ::testing::Test {
protected:
    void TearDown() override {
        io.run(service->stopAll());
        for (auto* subscription : subscriptions) natsSubscription_Destroy(subscription);
    }

    natsSubscription* watch(const std::string& device) {
        subscriptions.push_back(nats->subscribe(bus::BusSubjects::deviceEvent("user-1", device, "system.stats")));
        return subscriptions.back();
    }
    std::string subscribeAs(const std::string& device) {
        sys::StatsSubscribeResponse reply;
        reply.ParseFromString(io.run(service->handle("stats_subscribe", "", from(device), "user-1")));
        EXPECT_EQ(reply.lease_ttl_ms(), 60000u);
        EXPECT_EQ(reply.sample_interval_ms(), 1000u);
        return reply.lease_id();
    }
    bool unsubscribeAs(const std::string& device, const std::string& lease) {
        sys::StatsUnsubscribeRequest request;
        request.set_lease_id(lease);
        sys::StatsUnsubscribeResponse reply;
        reply.ParseFromString(io.run(service->handle("stats_unsubscribe", request.SerializeAsString(), from(device), "user-1")));
        return reply.stopped();
    }

    tamzil::testing::NatsTestServer server;
    std::unique_ptr<NatsClient> nats = std::make_unique<NatsClient>(server);
    tamzil::testing::IoThread io;
    // Samples come quickly; a lease lasts the host's minute, so no case races its expiry but the one about it.
    std::shared_ptr<SystemStatsService> makeService(std::chrono::milliseconds leaseLife) {
        return std::make_shared<SystemStatsService>(io.executor(), nats->publisher(),
                                                    host::SystemStatsTiming{leaseLife, 300ms, 50ms});
    }
    std::shared_ptr<SystemStatsService> service = makeService(60s);
    std::vector<natsSubscription*> subscriptions;
};

TEST_F(Stats, CallerMustNameItsDeviceAndMethod) {
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"stats_subscribe", std::nullopt, "system.stats_subscribe requires X-From-Device"},
        {"stats_unsubscribe", std::string(), "system.stats_unsubscribe requires X-From-Device"},
        {"stats_peek", std::string("phone"), "unknown system stats method: stats_peek"},
        {"stats_unsubscribe", std::string("phone"), "lease_id is required"},
    };
    for (const auto& [method, device, message] : cases) {
        try {
            io.run(service->handle(method, "", from(device), "user-1"));
            ADD_FAILURE() << method;
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error.detail(), message);
            EXPECT_EQ(error.code(), method == "stats_peek" ? bus::BusErrorCode::unsupported : bus::BusErrorCode::invalidArgument);
        }
    }
    EXPECT_THROW(io.run(service->handle("stats_subscribe", "\xff", from("phone"), "user-1")), std::exception);
}

TEST_F(Stats, SamplesReachTheSubscriberThroughTheBus) {
    auto* phone = watch("phone");
    const auto lease = subscribeAs("phone");
    EXPECT_TRUE(isUpperCaseUuid(lease)) << lease;
    const auto first = nextSample(phone, 30s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->lease_id(), lease);
    EXPECT_TRUE(first->has_cpu());
    EXPECT_TRUE(first->has_memory());
    EXPECT_GT(first->memory().total_bytes(), first->memory().used_bytes());
    EXPECT_GT(first->uptime_seconds(), 0u);
    EXPECT_NE(first->thermal_state(), sys::THERMAL_STATE_UNSPECIFIED);
    ASSERT_TRUE(nextSample(phone, 30s));

    // A renewal keeps the id and brings no extra early sample.
    EXPECT_EQ(subscribeAs("phone"), lease);

    // A second device gets its own lease and the same figures.
    auto* tablet = watch("tablet");
    const auto other = subscribeAs("tablet");
    EXPECT_NE(other, lease);
    ASSERT_TRUE(nextSample(tablet, 30s));

    // A foreign or wrong lease stops nothing.
    EXPECT_FALSE(unsubscribeAs("tablet", lease));
    EXPECT_FALSE(unsubscribeAs("phone", "WRONG"));
    ASSERT_TRUE(nextSample(phone, 30s));

    EXPECT_TRUE(unsubscribeAs("phone", lease));
    while (nextSample(phone, 1s)) {}  // samples of a step already under way
    EXPECT_FALSE(nextSample(phone, 800ms));
    EXPECT_TRUE(nextSample(tablet, 30s));
}

TEST_F(Stats, UnrenewedLeasesExpireAndStopAllEndsEveryStream) {
    service = makeService(1500ms);
    auto* phone = watch("phone");
    const auto lease = subscribeAs("phone");
    ASSERT_TRUE(nextSample(phone, 30s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (nextSample(phone, 2s) && std::chrono::steady_clock::now() < deadline) {}
    EXPECT_FALSE(nextSample(phone, 800ms));
    const auto renewed = subscribeAs("phone");
    EXPECT_NE(renewed, lease);  // the expired lease is gone
    ASSERT_TRUE(nextSample(phone, 30s));
    io.run(service->stopAll());
    while (nextSample(phone, 1s)) {}
    EXPECT_FALSE(nextSample(phone, 800ms));
    EXPECT_NE(subscribeAs("phone"), renewed);
}

TEST_F(Stats, TheStreamOfADeviceNoLongerTrustedEndsAndTheOthersGoOn) {
    auto* tablet = watch("tablet");
    const auto phoneLease = subscribeAs("phone");
    const auto tabletLease = subscribeAs("tablet");
    ASSERT_TRUE(nextSample(tablet, 30s));
    io.run(service->endOwner({"user-1", "phone"}));
    // The phone's lease is gone (a subscription makes a new one); the tablet's is the same and still fed.
    EXPECT_EQ(subscribeAs("tablet"), tabletLease);
    EXPECT_NE(subscribeAs("phone"), phoneLease);
    EXPECT_TRUE(nextSample(tablet, 30s));
}

TEST(StatsFigures, CpuPercentage) {
    using C = HostStatistics::CpuCounters;
    const std::vector<std::tuple<C, C, double>> cases = {
        {{0, 0, 0, 0}, {100, 0, 0, 0}, 100},
        {{0, 0, 0, 0}, {0, 0, 100, 0}, 0},
        {{10, 10, 10, 10}, {10, 10, 10, 10}, 0},
        {{0, 0, 0, 0}, {25, 20, 50, 5}, 50},
        {{0xFFFFFFF0u, 0, 0, 0}, {0x10u, 0, 32, 0}, 50},  // the user counter wrapped
    };
    for (const auto& [previous, current, expected] : cases)
        EXPECT_DOUBLE_EQ(SystemStatsService::cpuPercentage(previous, current), expected);
    EXPECT_EQ(SystemStatsService::wireThermalState(platform::ThermalState::critical), sys::THERMAL_STATE_CRITICAL);
}

}  // namespace
