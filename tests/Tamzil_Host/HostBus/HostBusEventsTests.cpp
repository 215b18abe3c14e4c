// What reaches the host without a method (casts, sign-out events) and what it
// sends on its own (device-queue items, stream frames, usage reports).
#include "Platform/Crypto/Digests.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tamzil/v1/agent/agent.pb.h"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "tests/support/FuseMirror.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace tamzil::host::testing {
namespace {

class HostBusEventsTest : public HostBusTest {
protected:
    asio::awaitable<void> bringUp() { co_await bringUpWith(dependencies()); }
    asio::awaitable<void> bringUpWith(HostBus::Dependencies d) {
        signedIn.set("user-1");
        makeHostBus(std::move(d));
        hostBus->startSupervisor();
        co_await waitUntilHostConnected();
        co_await connectPhone();
    }

    // Sends a sign-out event to the host and gives the reply payload.
    static bus::BusOutgoingHeaders logoutHeaders(const std::string& queuedAtMs) {
        bus::BusOutgoingHeaders headers{{"X-Event-Id", "ev-1"}};
        if (!queuedAtMs.empty()) headers["X-Queued-At-Ms"] = queuedAtMs;
        return headers;
    }
    static std::string lastBySubject(const std::string& subject) { return nlohmann::json{{"last_by_subj", subject}}.dump(); }

    // Ten queue items for each device while no stream takes them: the first is retried, the
    // others are held behind it.
    asio::awaitable<void> holdTenItemsEach(const std::vector<std::string>& devices, std::size_t from) {
        for (int index = 0; index < 10; ++index)
            for (const auto& device : devices)
                co_await hostBus->publishDeviceQueue("user-1", device, "fs.change", device + "-" + std::to_string(index),
                                                     "path-" + std::to_string(index));
        co_await waitForLine("bus durable publish failed; retrying", from);
    }

    asio::awaitable<void> makeTheQueueStream() {
        const std::string streamConfig = R"({"name":"DEVICE_QUEUE","subjects":["device.queue.>"],"storage":"memory"})";
        co_await phone->request("$JS.API.STREAM.CREATE.DEVICE_QUEUE", streamConfig, std::nullopt, answerLimit);
    }

    // The lane keeps its order: once the other device's marker is stored, every item before it
    // has gone or been dropped, and the stream holds the other's ten and its marker, none of the
    // revoked device's.
    asio::awaitable<void> expectOnlyTheOthersItemsStored(const std::string& revoked, const std::string& other,
                                                         std::size_t from) {
        co_await hostBus->publishDeviceQueue("user-1", other, "fs.marker", "marker", "marker");
        const std::string marker = bus::BusSubjects::deviceQueue("user-1", other, "fs.marker");
        co_await waitForLine("bus durable publish acked", "\"subject\":\"" + marker + "\"", from);
        const bus::BusMessage info =
            co_await phone->request("$JS.API.STREAM.INFO.DEVICE_QUEUE", "", std::nullopt, answerLimit);
        EXPECT_EQ(nlohmann::json::parse(info.payload).at("state").at("messages").get<int>(), 11);
        const bus::BusMessage revokedLast = co_await phone->request(
            "$JS.API.STREAM.MSG.GET.DEVICE_QUEUE", lastBySubject(bus::BusSubjects::deviceQueue("user-1", revoked, "fs.change")),
            std::nullopt, answerLimit);
        EXPECT_FALSE(nlohmann::json::parse(revokedLast.payload).contains("message")) << revokedLast.payload;
    }

    asio::awaitable<std::string> sendLogoutEvent(std::string queuedAtMs) {
        const auto headers = logoutHeaders(queuedAtMs);
        const bus::BusMessage reply = co_await phone->request(bus::BusSubjects::deviceEvent("user-1", hostId, "auth.logout"),
                                                              "", headers, answerLimit);
        co_return reply.payload;
    }
};

TEST_F(HostBusEventsTest, SignOutEventsAreAnsweredAndOnlyFreshOnesSignOut) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        tokenIssuedAtMs = 1'005'001;
        std::size_t from = lineCount();
        EXPECT_EQ(co_await sendLogoutEvent("1000000"), "");
        const std::string stale = co_await waitForLine("stale device.event auth.logout ignored", from);
        EXPECT_NE(stale.find(R"("hasReply":"true","eventId":"ev-1","queuedAtMs":1000000,"tokenIssuedAtMs":1005001)"),
                  std::string::npos)
            << stale;
        EXPECT_EQ(signOuts.load(), 0);

        tokenIssuedAtMs = 1'004'999;
        from = lineCount();
        EXPECT_EQ(co_await sendLogoutEvent("1000000"), "");
        co_await waitForLine("device.event auth.logout received — signing out", from);
        co_await waitForLine("bus down", R"("reason":"signed out")", from);
        EXPECT_EQ(signOuts.load(), 1);
    });
}

TEST_F(HostBusEventsTest, UnreadableQueueTimeIsNeverStale) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        tokenIssuedAtMs = 9'000'000'000'000;
        const std::size_t from = lineCount();
        co_await sendLogoutEvent("12ab");
        const std::string line = co_await waitForLine("device.event auth.logout received — signing out", from);
        EXPECT_NE(line.find(R"("queuedAtMs":0)"), std::string::npos) << line;
        co_await waitForLine("bus down", R"("reason":"signed out")", from);
        EXPECT_EQ(signOuts.load(), 1);
    });
}

TEST_F(HostBusEventsTest, LogoutCastSignsOutAndOtherCastsAreOnlyLogged) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const std::size_t from = lineCount();
        co_await phone->publish(bus::BusSubjects::deviceCast("user-1", "something.else"), "");
        const std::string unhandled = co_await waitForLine("unhandled cast", from);
        EXPECT_NE(unhandled.find(R"("event":"something.else")"), std::string::npos);
        EXPECT_EQ(signOuts.load(), 0);
        co_await phone->publish(bus::BusSubjects::deviceCast("user-1", "auth.logout"), "");
        co_await waitForLine("cast auth.logout received — signing out", from);
        co_await waitForLine("bus down", R"("reason":"signed out")", from);
        EXPECT_EQ(signOuts.load(), 1);
    });
}

TEST_F(HostBusEventsTest, DeviceQueueItemsAreStoredWithTheirHeadersAndNeverCrossUsers) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        co_await makeTheQueueStream();
        const std::string key(200, 'k');
        std::size_t from = lineCount();
        co_await hostBus->publishDeviceQueue("user-1", phoneId, "fs.changed", "payload-1", key);
        const std::string logged = co_await waitForLine("queue publish enqueued", from);
        EXPECT_NE(logged.find("\"coalesceKey\":\"" + std::string(120, 'k') + "…\""), std::string::npos) << logged;
        EXPECT_NE(logged.find(R"("payloadBytes":9)"), std::string::npos);

        // The durable lane stores it in the stream; read it back by subject.
        const std::string subject = bus::BusSubjects::deviceQueue("user-1", phoneId, "fs.changed");
        nlohmann::json stored;
        for (int attempt = 0; attempt < 50 && !stored.contains("message"); ++attempt) {
            const bus::BusMessage answer = co_await phone->request("$JS.API.STREAM.MSG.GET.DEVICE_QUEUE",
                                                                   lastBySubject(subject),
                                                                   std::nullopt, answerLimit);
            stored = nlohmann::json::parse(answer.payload);
            if (!stored.contains("message")) co_await bus::testing::sleepFor(50ms);
        }
        if (!stored.contains("message")) throw std::runtime_error("not in the stream: " + stored.dump());
        EXPECT_EQ(platform::base64Decode(stored["message"]["data"].get<std::string>()).value_or(""), "payload-1");
        const auto headers = platform::base64Decode(stored["message"]["hdrs"].get<std::string>()).value_or("");
        EXPECT_NE(headers.find("X-Coalesce-Key: " + key), std::string::npos) << headers;
        EXPECT_NE(headers.find("X-Event-Id: "), std::string::npos);

        // Items made for another user are dropped, not published on this session.
        from = lineCount();
        co_await hostBus->publishDeviceQueue("user-2", phoneId, "fs.changed", "other", "k");
        co_await waitForLine("queue publish dropped — user changed", from);
        co_await hostBus->publishStream("user-2", "device.event.user-2.phone-1.terminal.output", "x", {});
        co_await waitForLine("stream publish dropped — user changed", from);
        EXPECT_FALSE(co_await hostBus->publishUsageReport("user-2", phoneId, "report"));
        co_await waitForLine("[agent-usage-report] usage report dropped — bus down or user changed", from);
    });
}

TEST_F(HostBusEventsTest, ADeviceNoLongerTrustedIsSentNothingButTheNewsOfIt) {
    run([&]() -> asio::awaitable<void> {
        auto d = dependencies();
        d.deviceTrusted = [this](const std::string& userId, const std::string& deviceId) {
            return trusted.isTrusted(deviceId, userId);
        };
        co_await bringUpWith(std::move(d));
        auto events = co_await phone->subscribeTransient(bus::BusSubjects::deviceEventWildcard("user-1", phoneId));
        co_await phone->flush();
        const std::string output = bus::BusSubjects::deviceEvent("user-1", phoneId, "terminal.output");
        co_await hostBus->publishStream("user-1", output, "while trusted", {});
        EXPECT_EQ((co_await bus::testing::nextWithin(events))->payload, "while trusted");

        const auto entry = trusted.entry(phoneId);
        trusted.revoke(phoneId);
        const std::size_t from = lineCount();
        co_await hostBus->publishStream("user-1", output, "after the revoke", {});
        co_await hostBus->publishDeviceEvent("user-1", phoneId, "system.stats", "after the revoke");
        co_await hostBus->publishDeviceQueue("user-1", phoneId, "fs.change", "after the revoke", "k");
        std::string refused;
        try {
            co_await hostBus->publish(output, "after the revoke", {});
        } catch (const bus::BusError& error) {
            refused = error.detail();
        }
        EXPECT_EQ(refused, HostBus::deviceNotTrustedText);
        for (const std::string& what : {output, std::string("system.stats"), std::string("fs.change")})
            co_await waitForLine("publish dropped — device not trusted", "\"event\":\"" + what + "\"", from);
        // The news of its own revocation still reaches the device.
        co_await hostBus->publishTrustChange("user-1", phoneId, "pairing.changed", "untrusted");
        const auto news = co_await bus::testing::nextWithin(events);
        EXPECT_EQ(news->subject, bus::BusSubjects::deviceEvent("user-1", phoneId, "pairing.changed"));
        EXPECT_EQ(news->payload, "untrusted");

        // Paired again, the next frame on the same ordered lane is the first it hears: none went between.
        trusted.add(*entry);
        co_await hostBus->publishStream("user-1", output, "paired again", {});
        EXPECT_EQ((co_await bus::testing::nextWithin(events))->payload, "paired again");
        const auto all = lines();
        for (std::size_t i = from; i < all.size(); ++i)
            EXPECT_EQ(all[i].find("queue publish enqueued"), std::string::npos) << all[i];
    });
}

// Items held for a device in the durable lane (the bus server lost its store) are judged as they
// leave: once the device's trust has ended none of its items goes, the other device's all do.
TEST_F(HostBusEventsTest, QueueItemsHeldForADeviceWhoseTrustEndsNeverLeave) {
    run([&]() -> asio::awaitable<void> {
        const std::string other = "phone-2";
        trusted.add({other, tamzil::testing::b64(phoneKey.rawPublicKey()), "Other phone", "user-1",
                     std::chrono::sys_seconds(std::chrono::seconds(2))});
        auto d = dependencies();
        d.deviceTrusted = [this](const std::string& userId, const std::string& deviceId) {
            return trusted.isTrusted(deviceId, userId);
        };
        // As the application tells the host bus.
        trusted.observeTrustEnded([this](const std::string& deviceId, const std::string& userId) {
            if (hostBus) hostBus->noteTrustEnded(deviceId, userId);
        });
        co_await bringUpWith(std::move(d));
        const std::size_t from = lineCount();
        co_await holdTenItemsEach({phoneId, other}, from);
        trusted.revoke(phoneId);

        co_await makeTheQueueStream();
        co_await expectOnlyTheOthersItemsStored(phoneId, other, from);
        co_await waitForLine("publish dropped — device not trusted",
                             "\"event\":\"" + bus::BusSubjects::deviceQueue("user-1", phoneId, "fs.change") + "\"", from);
    });
}

// The same while the revocation's write hangs in the state folder: from the moment it is asked no
// item of the device leaves, held or new; once the disk answers the revocation is kept.
TEST_F(HostBusEventsTest, QueueItemsHeldForADeviceWhoseRevocationIsBeingWrittenNeverLeave) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    tamzil::testing::CapturedIdentityLog listLog;
    identity::TrustedDevices list(disk.root() / identity::TrustedDevices::fileName, listLog.log());
    const std::string other = "phone-2";
    const auto key = tamzil::testing::b64(phoneKey.rawPublicKey());
    list.add({phoneId, key, "Phone", "user-1", std::chrono::sys_seconds(std::chrono::seconds(1))});
    list.add({other, key, "Other phone", "user-1", std::chrono::sys_seconds(std::chrono::seconds(2))});
    // The revocation waits on a thread of its own for its write; let go and joined however the case ends.
    struct Revoking {
        tamzil::testing::FuseMirror& disk;
        std::thread thread;
        ~Revoking() {
            disk.release();
            if (thread.joinable()) thread.join();
        }
    } revoking{disk, {}};
    run([&]() -> asio::awaitable<void> {
        auto d = dependencies();
        d.deviceTrusted = [&list](const std::string& userId, const std::string& deviceId) {
            return list.isTrusted(deviceId, userId);
        };
        // As the application tells the host bus.
        list.observeRevocationAsked([this](const std::string& deviceId, const std::string& userId) {
            if (hostBus) hostBus->noteTrustEnded(deviceId, userId);
        });
        list.observeTrustEnded([this](const std::string& deviceId, const std::string& userId) {
            if (hostBus) hostBus->noteTrustEnded(deviceId, userId);
        });
        co_await bringUpWith(std::move(d));
        const std::size_t from = lineCount();
        co_await holdTenItemsEach({phoneId, other}, from);
        disk.hang("create", "/");
        revoking.thread = std::thread([&list] {
            try {
                list.revoke(phoneId);
            } catch (const std::exception&) {
                // judged below from the list itself
            }
        });
        if (!disk.waitUntilBlocked(1)) throw std::runtime_error("the revocation's write never began");

        co_await makeTheQueueStream();
        co_await hostBus->publishDeviceQueue("user-1", phoneId, "fs.change", "asked while writing", "path-new");
        co_await expectOnlyTheOthersItemsStored(phoneId, other, from);
        EXPECT_GE(disk.blocked(), 1) << "the write ended before the items left";

        disk.release();
        revoking.thread.join();
        EXPECT_TRUE(listLog.hasLine("revoked device " + std::string(phoneId)));
        EXPECT_FALSE(list.listedEntry(phoneId));
        EXPECT_TRUE(list.isTrusted(other, "user-1"));
    });
}

namespace agent = tamzil::v1::agent;

agent::PushedCodeEvent pushedCode(const std::string& eventId) {
    agent::PushedCodeEvent event;
    event.mutable_context()->set_event_id(eventId);
    event.set_branch("main");
    event.add_commits()->set_commit_sha("abc123");
    return event;
}

std::string receipt(const std::string& eventId, agent::PushEventReceipt::Status status) {
    agent::UsageReportResponse response;
    auto* added = response.add_push_receipts();
    added->set_event_id(eventId);
    added->set_status(status);
    return response.SerializeAsString();
}

TEST_F(HostBusEventsTest, PushedCodeReportsTravelTheBusUntilAcknowledged) {
    run([&]() -> asio::awaitable<void> {
        bus::PushReportOutbox::Options options;
        options.fileLocation = [path = folder.path() / "ShippingReports" / "pending.json"] { return path; };
        auto outbox = bus::PushReportOutbox::create(io.get_executor(), options);
        auto d = dependencies();
        d.outbox = outbox;
        d.hostFingerprint = [] { return std::string("fingerprint-1"); };
        co_await bringUpWith(std::move(d));

        auto reports = co_await phone->subscribeTransient(bus::BusSubjects::usageReport("user-1", phoneId));
        co_await phone->flush();
        const std::size_t from = lineCount();
        co_await hostBus->queuePushedCodeReport(pushedCode("push-9"), "user-1", phoneId);

        const auto request = co_await bus::testing::nextWithin(reports);
        const auto report = proto::decode<agent::UsageReport>(request->payload);
        EXPECT_EQ(report.user_id(), "user-1");
        EXPECT_EQ(report.machine_id(), "fingerprint-1");
        if (report.push_events_size() != 1 || report.push_buckets_size() != 1)
            throw std::runtime_error("the report carries one event and its commits");
        EXPECT_EQ(report.push_events(0).context().event_id(), "push-9");
        EXPECT_EQ(report.push_buckets(0).commit_sha(), "abc123");
        co_await phone->reply(*request, receipt("push-9", agent::PushEventReceipt::SAVED));
        const std::string acknowledged = co_await waitForLine("[pushed-code] shipping report acknowledged", from);
        EXPECT_NE(acknowledged.find(R"("eventId":"push-9","saved":"true")"), std::string::npos) << acknowledged;
    });
}

TEST_F(HostBusEventsTest, WithoutASessionStreamsAreDroppedAndRawPublishesFail) {
    run([&]() -> asio::awaitable<void> {
        makeHostBus(dependencies());
        const std::size_t from = lineCount();
        co_await hostBus->publishStream("user-1", "device.event.user-1.phone-1.x", "x", {});
        co_await waitForLine("stream publish dropped — bus down", R"("subject":"device.event.user-1.phone-1.x")", from);
        co_await hostBus->publishDeviceQueue("user-1", phoneId, "fs.changed", "x", "k");
        co_await waitForLine("queue publish dropped — signed out", from);
        bool refused = false;
        try {
            co_await hostBus->publish("anything", "x", {});
        } catch (const bus::BusError& error) {
            refused = error.kind() == bus::BusError::Kind::notConnected;
        }
        EXPECT_TRUE(refused);
    });
}

// With the bus server gone, stream frames of producers that do not wait go within the ordered
// lane's ceiling: past it they are dropped, said once a spell of time however many drop, and the
// lane holds no more.
TEST_F(HostBusEventsTest, StreamFramesPastTheLanesCeilingAreDroppedWhileTheBusIsDown) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const auto connection = hostBus->connection();
        const std::size_t from = lineCount();
        server.stop();
        co_await waitForLine("bus state", R"("state":"disconnected")", from);
        platform::TimerClock::Hold clock;
        const std::string output = bus::BusSubjects::deviceEvent("user-1", phoneId, "ai.tokens");
        constexpr std::size_t frameBytes = 1024 * 1024;
        const auto said = [&] {
            const auto all = lines();
            return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), [](const std::string& line) {
                return line.find("stream publish dropped — bus backlogged") != std::string::npos;
            });
        };
        for (int frame = 0; frame < 24; ++frame)
            co_await hostBus->publishStream("user-1", output, std::string(frameBytes, 't'), {});
        EXPECT_LE(connection->orderedBacklogBytes(), bus::BusConnection::orderedBacklogCeilingBytes + frameBytes + 64 * 1024);
        co_await waitForLine("stream publish dropped — bus backlogged", from);
        EXPECT_EQ(said(), 1);
        clock.advance(HostBus::streamBacklogDropLogInterval - std::chrono::milliseconds(1));
        co_await hostBus->publishStream("user-1", output, "t", {});
        EXPECT_EQ(said(), 1);
        // A spell later the drops are said again, though none went in between.
        clock.advance(std::chrono::milliseconds(1));
        const std::size_t beforeSecond = lineCount();
        co_await hostBus->publishStream("user-1", output, "t", {});
        co_await waitForLine("stream publish dropped — bus backlogged", beforeSecond);
        EXPECT_EQ(said(), 2);
        server.start();
    });
}

}  // namespace
}  // namespace tamzil::host::testing
