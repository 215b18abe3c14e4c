#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"
#include "Tamzil_Host/Identity/PairingEnforcer.hpp"
#include "Tamzil_Host/Identity/SignedRequestGuard.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/SignedRequest.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"
#include "tamzil/v1/fs/fs.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace tamzil::identity {
namespace {

using namespace std::chrono_literals;

using bus::BusHeader::fromDevice;
using bus::BusHeader::pairingNonce;
using bus::BusHeader::pairingSig;
using bus::BusHeader::pairingTs;

constexpr const char* hostId = "mac-1";
constexpr const char* userId = "user-1";

std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const bus::BusError& error) {
        EXPECT_EQ(error.code(), bus::BusErrorCode::permission);
        return error.detail();
    }
    return "admitted";
}

std::string readRequest(const std::optional<std::string>& cwd) {
    v1::fs::ReadRequest request;
    if (cwd) request.mutable_workspace()->set_cwd(*cwd);
    request.set_path("a.txt");
    return request.SerializeAsString();
}

class PairingEnforcerTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    testing::TestP256SigningKey phone;
    testing::ReadTrustedDevices trusted{folder.path() / "authorized_keys.json", captured.log()};
    SignedRequestGuard guard{captured.log(), clock.function()};
    agents::LiveTurns liveTurns;
    using ScheduleCheck = std::function<void(const v1::agent::AgentTurnEnvelope&, const std::string&)>;
    ScheduleCheck scheduleCheck;
    PairingEnforcer enforcer{{trusted, guard, liveTurns, hostId, captured.log(),
                              [this](auto envelope, auto user) { return checkedBy(&scheduleCheck, std::move(envelope), std::move(user)); }}};

    static boost::asio::awaitable<void> checkedBy(const ScheduleCheck* check, v1::agent::AgentTurnEnvelope envelope,
                                                  std::string user) {
        (*check)(envelope, user);
        co_return;
    }
    int nonceCounter = 0;

    void SetUp() override {
        trusted.add({"phone-1", testing::b64(phone.rawPublicKey()), "Phone", userId, std::chrono::sys_seconds(std::chrono::seconds(1))});
    }

    struct Signed {
        std::string signature;
        std::string timestamp;
        std::string nonce;
    };

    Signed sign(const std::string& event, const std::string& payload, std::int64_t skew = 0, std::string nonce = {}) {
        if (nonce.empty()) nonce = "nonce-" + std::to_string(++nonceCounter);
        const std::int64_t ts = clock.seconds() + skew;
        const auto statement = bus::SignedRequest::canonicalRequestV1(userId, hostId, "phone-1", event, payload, ts, nonce);
        return {testing::b64(phone.signRaw(statement)), std::to_string(ts), nonce};
    }

    bus::BusRequestContext context(const std::string& event, const std::optional<Signed>& signature,
                                   std::optional<bus::BusClientType> type = bus::BusClientType::user,
                                   std::optional<std::string> device = "phone-1") {
        bus::BusRequestContext c;
        c.event = event;
        c.fromDevice = device;
        c.fromClientType = type;
        c.message.natsHeaders = bus::BusHeaderMap{};
        if (signature) {
            (*c.message.natsHeaders)[std::string(pairingSig)] = {signature->signature};
            (*c.message.natsHeaders)[std::string(pairingTs)] = {signature->timestamp};
            (*c.message.natsHeaders)[std::string(pairingNonce)] = {signature->nonce};
        }
        return c;
    }

    std::string userLane(const std::string& family, const std::string& method, const std::string& payload,
                         const bus::BusRequestContext& c, const std::string& user = userId) {
        return refusal([&] { enforcer.checkUserLane(family, method, payload, c, user); });
    }
};

TEST_F(PairingEnforcerTest, UserLaneAdmitsASignedPairedCallerOnceAndNamesEachRefusal) {
    const std::string payload = readRequest("/work");
    const auto good = sign("fs.read", payload);
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", good)), "admitted");
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", good)), "request nonce already used");

    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", sign("fs.read", payload), std::nullopt)),
              "signed user caller required");
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", sign("fs.read", payload), bus::BusClientType::service)),
              "signed user caller required");
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", sign("fs.read", payload), bus::BusClientType::user, "")),
              "pairing required: caller device unidentified");
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", sign("fs.read", payload), bus::BusClientType::user, "phone-2")),
              "this device is not paired with this Mac");
    EXPECT_TRUE(captured.hasLine("blocked fs.read from unpaired device phone-2"));
    // Paired under another account: not admitted for this session's user.
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", sign("fs.read", payload)), "user-2"),
              "this device is not paired with this Mac");
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", std::nullopt)), "this request is not signed");
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", sign("fs.read", payload, -121))),
              "request timestamp outside the allowed window");
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", sign("fs.read", payload, 120))), "admitted");

    // Signed for another call, or over other bytes.
    EXPECT_EQ(userLane("fs", "delete", payload, context("fs.delete", sign("fs.read", payload))),
              "request signature verification failed");
    EXPECT_TRUE(captured.hasLine("blocked fs.delete from phone-1: bad signature"));
    std::string changed = payload;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    EXPECT_EQ(userLane("fs", "read", changed, context("fs.read", sign("fs.read", payload))),
              "request signature verification failed");
}

TEST_F(PairingEnforcerTest, AForgedSignatureDoesNotUseUpTheNonce) {
    const std::string payload = "payload";
    auto forged = sign("fs.read", payload, 0, "shared-nonce");
    forged.signature = testing::b64(testing::TestP256SigningKey().signRaw("anything"));
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", forged)), "request signature verification failed");
    EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", sign("fs.read", payload, 0, "shared-nonce"))), "admitted");
}

TEST_F(PairingEnforcerTest, SignatureHeadersMustBeReadable) {
    const std::string payload = "p";
    const struct {
        const char* name;
        std::function<void(Signed&)> spoil;
        const char* expected;
    } cases[] = {
        {"signature with a line break", [](Signed& s) { s.signature.insert(4, "\n"); }, "this request is not signed"},
        {"signature not Base64", [](Signed& s) { s.signature = "!!!!"; }, "this request is not signed"},
        {"timestamp with letters", [](Signed& s) { s.timestamp += "x"; }, "this request is not signed"},
        {"timestamp beyond 64 bits", [](Signed& s) { s.timestamp = "99999999999999999999"; }, "this request is not signed"},
        {"empty nonce", [](Signed& s) { s.nonce.clear(); }, "this request is not signed"},
        // The statement holds the plain decimal form, so "+" and leading zeros break it.
        {"leading plus", [](Signed& s) { s.timestamp = "+" + s.timestamp; }, "admitted"},
        {"leading zeros", [](Signed& s) { s.timestamp = "00" + s.timestamp; }, "admitted"},
    };
    for (const auto& c : cases) {
        auto signature = sign("fs.read", payload);
        c.spoil(signature);
        EXPECT_EQ(userLane("fs", "read", payload, context("fs.read", signature)), c.expected) << c.name;
    }
    EXPECT_EQ(PairingEnforcer::parseTimestamp("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(PairingEnforcer::parseTimestamp("+-5"));
    EXPECT_FALSE(PairingEnforcer::parseTimestamp("-"));
}

TEST_F(PairingEnforcerTest, AnUndecodableStoredKeyFailsEveryCall) {
    trusted.add({"phone-1", "not a key", "Phone", userId, std::chrono::sys_seconds(std::chrono::seconds(1))});
    EXPECT_EQ(userLane("fs", "read", "p", context("fs.read", sign("fs.read", "p"))), "request signature verification failed");
}

TEST_F(PairingEnforcerTest, ServiceLaneAdmitsTheAllowListAndLiveTurnsInsideTheirDirectory) {
    const auto turnDirectory = folder.path() / "repo";
    std::filesystem::create_directories(turnDirectory / "sub");
    std::filesystem::create_directories(folder.path() / "repox");
    std::filesystem::create_symlink(turnDirectory / "sub", folder.path() / "link");
    liveTurns.record("turn-1", turnDirectory.string());

    const auto service = [&](const std::string& event, const std::string& payload, std::optional<std::string> turn) {
        auto c = context(event, std::nullopt, bus::BusClientType::service);
        c.lane = bus::BusLane::service;
        if (turn) (*c.message.natsHeaders)[std::string(bus::BusHeader::turnId)] = {*turn};
        const auto dot = event.find('.');
        return refusal([&] { enforcer.checkServiceLane(event.substr(0, dot), event.substr(dot + 1), payload, c); });
    };
    for (const char* allowed : {"git.info", "ai.generate", "ai.list", "ai.status", "ai.start", "ai.cancel", "project.detect_icon"})
        EXPECT_EQ(service(allowed, "", std::nullopt), "admitted") << allowed;

    const struct {
        const char* event;
        std::string payload;
        std::optional<std::string> turn;
        const char* expected;
    } cases[] = {
        {"fs.write", readRequest(turnDirectory.string()), "turn-1", "method not served on the service lane"},
        {"fs.read", readRequest(turnDirectory.string()), std::nullopt, "service call names no turn"},
        {"fs.read", readRequest(turnDirectory.string()), "", "service call names no turn"},
        {"fs.read", readRequest(turnDirectory.string()), "  ", "no such turn running here"},
        {"fs.read", readRequest(turnDirectory.string()), "turn-2", "no such turn running here"},
        {"fs.read", readRequest(turnDirectory.string()), " turn-1\n", "admitted"},
        {"fs.read", readRequest((turnDirectory / "sub" / ".." / "sub").string()), "turn-1", "admitted"},
        // Decided by the text alone: a link is followed only by the row's own bounded check.
        {"fs.read", readRequest((folder.path() / "link").string()), "turn-1", "workspace outside the turn's cwd"},
        {"fs.read", readRequest("repo"), "turn-1", "workspace outside the turn's cwd"},
        {"fs.read", readRequest((folder.path() / "repox").string()), "turn-1", "workspace outside the turn's cwd"},
        {"fs.read", readRequest(folder.path().string()), "turn-1", "workspace outside the turn's cwd"},
        {"fs.read", readRequest(std::nullopt), "turn-1", "workspace outside the turn's cwd"},
        {"fs.read", readRequest(""), "turn-1", "workspace outside the turn's cwd"},
        {"fs.read", "\xff\xff\xff", "turn-1", "workspace outside the turn's cwd"},
        // A workspace under a tag wider than 32 bits, which libprotobuf alone reads as field 1.
        {"fs.read", "\x8A\x80\x80\x80\x10" + readRequest(turnDirectory.string()).substr(1), "turn-1",
         "workspace outside the turn's cwd"},
        {"fs.blob_save", "anything", "turn-1", "admitted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(service(c.event, c.payload, c.turn), c.expected) << c.event << " " << c.turn.value_or("(none)");
    EXPECT_TRUE(captured.hasLine("blocked service fs.write: method not served on the service lane"));
    EXPECT_TRUE(captured.hasEvent("blocked service-lane call"));

    v1::fs::PreviousRequest previous;
    previous.mutable_workspace()->set_cwd(turnDirectory.string());
    EXPECT_EQ(service("fs.previous", previous.SerializeAsString(), "turn-1"), "admitted");
}

// A turn on a mount whose stats hang: the gate decides an agent's read of it by the path's
// text, without waiting on the disk, so the thread that received the call goes on.
TEST_F(PairingEnforcerTest, TheServiceLaneGateDecidesWithoutTouchingTheDisk) {
    if (!testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "repo" / "sub");
    const std::string turnDirectory = disk.root().string() + "/repo";
    liveTurns.record("turn-1", turnDirectory);
    disk.hang("getattr", "/repo");
    auto c = context("fs.read", std::nullopt, bus::BusClientType::service);
    c.lane = bus::BusLane::service;
    (*c.message.natsHeaders)[std::string(bus::BusHeader::turnId)] = {"turn-1"};
    const std::string payload = readRequest(turnDirectory + "/sub");
    auto decided = std::async(std::launch::async, [&] {
        return refusal([&] { enforcer.checkServiceLane("fs", "read", payload, c); });
    });
    const bool answered = decided.wait_for(30s) == std::future_status::ready;
    EXPECT_EQ(disk.blocked(), 0);
    disk.release();
    ASSERT_TRUE(answered) << "the gate waited on the disk";
    EXPECT_EQ(decided.get(), "admitted");
}

class AgentStartTest : public PairingEnforcerTest {
protected:
    v1::agent::AgentTurnEnvelope envelope(const std::string& prompt) {
        v1::agent::AgentTurnEnvelope e;
        e.set_turn_id("turn-1");
        e.mutable_start()->set_prompt(prompt);
        return e;
    }

    bus::BusMessage message(const std::string& signedPrompt, std::int64_t skew = 0, std::string nonce = {},
                            bool withDevice = true) {
        if (nonce.empty()) nonce = "agent-nonce-" + std::to_string(++nonceCounter);
        const std::int64_t ts = clock.seconds() + skew;
        bus::BusMessage m;
        m.natsHeaders = bus::BusHeaderMap{};
        auto& headers = *m.natsHeaders;
        headers[std::string(pairingSig)] = {testing::b64(phone.signRaw(
            bus::SignedRequest::canonicalAgentStartV2(userId, hostId, "phone-1", signedPrompt, ts, nonce)))};
        headers[std::string(pairingTs)] = {std::to_string(ts)};
        headers[std::string(pairingNonce)] = {nonce};
        if (withDevice) headers[std::string(fromDevice)] = {"phone-1"};
        return m;
    }

    std::string verdict(const v1::agent::AgentTurnEnvelope& e, const bus::BusMessage& m, const std::string& user = userId) {
        boost::asio::io_context context;
        auto verdict = boost::asio::co_spawn(context, enforcer.verifyAgentStart(e, m, user), boost::asio::use_future);
        context.run();
        return verdict.get().value_or("accepted");
    }
};

TEST_F(AgentStartTest, SignedStartsAreCheckedAgainstTheTrimmedPromptTimeAndNonce) {
    EXPECT_EQ(verdict(envelope("  fix the bug\n"), message("fix the bug")), "accepted");
    EXPECT_EQ(verdict(envelope("fix the big"), message("fix the bug")), "agent start signature verification failed");
    EXPECT_TRUE(captured.hasLine("agent start signature failed for device phone-1"));
    EXPECT_EQ(verdict(envelope("p"), message("p", -7000)), "accepted");
    EXPECT_EQ(verdict(envelope("p"), message("p", -7201)), "agent start is stale or replayed");
    const auto once = message("p", 0, "same");
    EXPECT_EQ(verdict(envelope("p"), once), "accepted");
    EXPECT_EQ(verdict(envelope("p"), once), "agent start is stale or replayed");
    EXPECT_EQ(verdict(envelope("p"), message("p", 0, {}, false)), "agent start is not signed");
    EXPECT_EQ(verdict(envelope("p"), bus::BusMessage{}), "agent start is not signed");
    EXPECT_EQ(verdict(envelope("p"), message("p"), "user-2"), "this device is not paired with this Mac");

    // A forged start leaves the nonce for the genuine one.
    auto forged = message("p", 0, "contested");
    (*forged.natsHeaders)[std::string(pairingSig)] = {testing::b64(testing::TestP256SigningKey().signRaw("x"))};
    EXPECT_EQ(verdict(envelope("p"), forged), "agent start signature verification failed");
    EXPECT_EQ(verdict(envelope("p"), message("p", 0, "contested")), "accepted");
}

TEST_F(AgentStartTest, ScheduledStartsGoToTheScheduleCheckAlone) {
    auto scheduled = envelope("p");
    scheduled.mutable_start()->mutable_schedule_run()->set_schedule_id("s1");
    std::string seenUser;
    scheduleCheck = [&](const auto&, const std::string& user) { seenUser = user; };
    EXPECT_EQ(verdict(scheduled, bus::BusMessage{}), "accepted");
    EXPECT_EQ(seenUser, userId);

    scheduleCheck = [](const auto&, const auto&) {
        throw bus::BusError::application("schedule is not authorized on this Mac", bus::BusErrorCode::permission);
    };
    EXPECT_EQ(verdict(scheduled, message("p")), "Schedule authorization failed: You don't have permission to do that.");
}

TEST(SignedRequestGuardTest, WindowsMemoriesAndPruning) {
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    SignedRequestGuard guard(captured.log(), clock.function());
    const auto yes = [] { return true; };
    const auto now = clock.seconds();
    const auto outcome = [&](auto check) {
        try {
            return check() ? std::string("accepted") : std::string("signature");
        } catch (const bus::BusError& error) {
            return error.detail();
        }
    };
    EXPECT_EQ(outcome([&] { return guard.checkRequest(now - 121, "n1", yes); }), "request timestamp outside the allowed window");
    EXPECT_TRUE(captured.hasLine("rejected stale signed request (skew 121s)"));
    EXPECT_EQ(outcome([&] { return guard.checkRequest(now, "n1", yes); }), "accepted");
    EXPECT_EQ(outcome([&] { return guard.checkRequest(now, "n1", yes); }), "request nonce already used");
    EXPECT_TRUE(captured.hasLine("rejected replayed signed request"));
    EXPECT_EQ(outcome([&] { return guard.checkAgentStart(now, "n1", yes); }), "accepted");
    EXPECT_EQ(outcome([&] { return guard.checkAgentStart(now, "n1", yes); }), "agent start nonce already used");
    EXPECT_EQ(outcome([&] { return guard.checkRequest(INT64_MIN, "n2", yes); }), "request timestamp outside the allowed window");
    EXPECT_EQ(outcome([&] { return guard.checkAgentStart(now + 7201, "n3", yes); }),
              "agent start timestamp outside the allowed window");

    clock.advance(std::chrono::seconds(239));
    EXPECT_EQ(outcome([&] { return guard.checkRequest(clock.seconds(), "n1", yes); }), "request nonce already used");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(outcome([&] { return guard.checkRequest(clock.seconds(), "n1", yes); }), "accepted");
}

}  // namespace
}  // namespace tamzil::identity
