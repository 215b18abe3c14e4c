#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"
#include "Tamzil_Host/Identity/PairingEnforcer.hpp"
#include "Tamzil_Host/Identity/ScheduleAuthorizations.hpp"
#include "Tamzil_Host/Identity/SignedRequestGuard.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/SignedRequest.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include "tamzil/v1/agent/agent.pb.h"
#include "tamzil/v1/agent/agent_turn.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

namespace tamzil::identity {
namespace {

using namespace std::chrono;
using Definition = ScheduleAuthorizations::Definition;

constexpr const char* scheduleHostId = "mac-1";
constexpr const char* scheduleUserId = "user-1";

Definition validDefinition() {
    return {"Nightly tidy", "tidy the repo\n", scheduleHostId, "/work/repo", "claude", "opus",
            {"auto-accept-edits", "", "high", false, ""}, "daily", 9, 0, 1, "America/New_York", true, 1};
}

// Unix seconds of a wall-clock time in New York, given its distance behind UTC (5 in winter, 4 in summer).
double newYork(sys_days day, hours hour, minutes minute, int utcOffsetHours) {
    return static_cast<double>(duration_cast<seconds>((day + hour + minute + hours(utcOffsetHours)).time_since_epoch()).count());
}

TEST(ScheduleDefinitionTest, ValidityRules) {
    const struct {
        const char* name;
        std::function<void(Definition&)> change;
        bool valid;
    } cases[] = {
        {"as made", [](Definition&) {}, true},
        {"empty mode", [](Definition& d) { d.config.mode = ""; }, true},
        {"title of 120 characters with combining marks", [](Definition& d) { d.title.clear(); for (int i = 0; i < 120; ++i) d.title += "e\xCC\x81"; }, true},
        {"title of 121 characters", [](Definition& d) { d.title = std::string(121, 't'); }, false},
        {"empty title", [](Definition& d) { d.title.clear(); }, false},
        {"blank prompt", [](Definition& d) { d.prompt = " \n\t "; }, false},
        {"hour 24", [](Definition& d) { d.hour = 24; }, false},
        {"minute 60", [](Definition& d) { d.minute = 60; }, false},
        {"weekday 0 on an hourly schedule", [](Definition& d) { d.frequency = "hourly"; d.weekday = 0; }, false},
        {"weekday 8", [](Definition& d) { d.weekday = 8; }, false},
        {"revision 0", [](Definition& d) { d.revision = 0; }, false},
        {"unknown zone", [](Definition& d) { d.timezone = "Mars/Olympus"; }, false},
        {"mode outside its values", [](Definition& d) { d.config.mode = "chat"; }, false},
        {"empty permission mode", [](Definition& d) { d.config.permissionMode = ""; }, false},
        {"another Mac", [](Definition& d) { d.deviceId = "mac-2"; }, false},
        {"relative workspace", [](Definition& d) { d.cwd = "repo"; }, false},
        {"unknown agent", [](Definition& d) { d.agent = "gpt"; }, false},
        {"monthly", [](Definition& d) { d.frequency = "monthly"; }, false},
    };
    for (const auto& c : cases) {
        auto definition = validDefinition();
        c.change(definition);
        EXPECT_EQ(definition.isValidForHost(scheduleHostId), c.valid) << c.name;
    }
    auto json = validDefinition().encode();
    EXPECT_TRUE(Definition::decode(json));
    json["hour"] = "9";
    EXPECT_FALSE(Definition::decode(json));
    json = validDefinition().encode();
    json["config"].erase("fastMode");
    EXPECT_FALSE(Definition::decode(json));
}

TEST(ScheduleDefinitionTest, SlotsFollowLocalTimeAcrossDaylightSavingChanges) {
    auto daily = validDefinition();
    // 2024-03-10: 02:00 to 03:00 skipped in New York; 2024-11-03: 01:00 to 02:00 repeats.
    daily.hour = 2;
    daily.minute = 30;
    EXPECT_TRUE(daily.matchesSlot(newYork(2024y / 3 / 9, 2h, 30min, 5), std::nullopt));
    for (int m = -120; m <= 120; m += 30)  // no instant of the skipped day shows 02:30
        EXPECT_FALSE(daily.matchesSlot(newYork(2024y / 3 / 10, 3h, minutes(m), 4), std::nullopt)) << m;

    daily.hour = 1;
    const double first = newYork(2024y / 11 / 3, 1h, 30min, 4);
    const double second = newYork(2024y / 11 / 3, 1h, 30min, 5);
    EXPECT_EQ(second - first, 3600);
    EXPECT_TRUE(daily.matchesSlot(first, std::nullopt));
    EXPECT_FALSE(daily.matchesSlot(second, first));

    auto hourly = daily;
    hourly.frequency = "hourly";
    EXPECT_TRUE(hourly.matchesSlot(first, std::nullopt));
    EXPECT_TRUE(hourly.matchesSlot(second, first));

    // Weekly on Mondays in Tokyo: Monday 08:00 there is Sunday evening in New York.
    auto weekly = validDefinition();
    weekly.frequency = "weekly";
    weekly.weekday = 2;
    weekly.hour = 8;
    weekly.timezone = "Asia/Tokyo";
    const double mondayTokyo = static_cast<double>(duration_cast<seconds>((sys_days(2024y / 6 / 2) + 23h).time_since_epoch()).count());
    EXPECT_TRUE(weekly.matchesSlot(mondayTokyo, std::nullopt));
    EXPECT_FALSE(weekly.matchesSlot(mondayTokyo + 86400, std::nullopt));
}

class ScheduleAuthorizationsTest : public ::testing::Test {
protected:
    testing::IoThread io;
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock{sys_days(2024y / 6 / 3) + 12h};  // a Monday, 08:00 in New York
    testing::TestP256SigningKey phone;
    testing::ReadTrustedDevices trusted{folder.path() / "authorized_keys.json", captured.log()};
    SignedRequestGuard guard{captured.log(), clock.function()};
    agents::LiveTurns liveTurns;
    std::unique_ptr<ScheduleAuthorizations> schedules;
    PairingEnforcer enforcer{{trusted, guard, liveTurns, scheduleHostId, captured.log(),
                              [this](auto envelope, auto user) { return schedules->verifyRun(std::move(envelope), std::move(user)); }}};
    int nonce = 0;

    void SetUp() override {
        pair(phone, sys_seconds(seconds(1'700'000'000)));
        schedules = std::make_unique<ScheduleAuthorizations>(ScheduleAuthorizations::Dependencies{
            folder.path() / ScheduleAuthorizations::fileName, trusted, enforcer, scheduleHostId, clock.function()});
    }

    void pair(const testing::TestP256SigningKey& key, sys_seconds at) {
        trusted.add({"phone-1", testing::b64(key.rawPublicKey()), "Phone", scheduleUserId, at});
    }

    std::string call(const std::string& method, const std::string& payload, bus::BusLane lane = bus::BusLane::client) {
        return callOn(method, payload, signedContext(method, payload, lane)).get();
    }
    bus::BusRequestContext signedContext(const std::string& method, const std::string& payload, bus::BusLane lane) {
        bus::BusRequestContext context;
        context.event = "agent." + method;
        context.lane = lane;
        context.fromDevice = "phone-1";
        context.fromClientType = bus::BusClientType::user;
        const std::string n = "n" + std::to_string(++nonce);
        const auto ts = clock.seconds();
        context.message.natsHeaders = bus::BusHeaderMap{
            {std::string(bus::BusHeader::pairingSig),
             {testing::b64(phone.signRaw(bus::SignedRequest::canonicalRequestV1(scheduleUserId, scheduleHostId, "phone-1", context.event, payload, ts, n)))}},
            {std::string(bus::BusHeader::pairingTs), {std::to_string(ts)}},
            {std::string(bus::BusHeader::pairingNonce), {n}}};
        return context;
    }

    std::future<std::string> callOn(const std::string& method, const std::string& payload,
                                    bus::BusRequestContext context) {
        return boost::asio::co_spawn(io.executor(), schedules->authorize(method, payload, std::move(context), scheduleUserId),
                                     boost::asio::use_future);
    }

    v1::agent::AuthorizeScheduleResponse authorizeRaw(const std::string& scheduleId, const std::string& definitionJson,
                                                      bus::BusLane lane = bus::BusLane::client) {
        v1::agent::AuthorizeScheduleRequest request;
        request.set_schedule_id(scheduleId);
        request.set_definition_json(definitionJson);
        v1::agent::AuthorizeScheduleResponse response;
        response.ParseFromString(call("authorize_schedule", request.SerializeAsString(), lane));
        return response;
    }
    v1::agent::AuthorizeScheduleResponse authorize(const Definition& definition, const std::string& scheduleId = "s1") {
        return authorizeRaw(scheduleId, definition.encode().dump());
    }
    void revoke(std::int64_t revision, const std::string& scheduleId = "s1") {
        v1::agent::RevokeScheduleRequest request;
        request.set_schedule_id(scheduleId);
        request.set_revision(revision);
        call("revoke_schedule", request.SerializeAsString());
    }

    v1::agent::AgentTurnEnvelope run(const std::string& authorizationId, std::int64_t scheduledForMs,
                                     std::int64_t revision = 1, const std::string& prompt = "tidy the repo") {
        v1::agent::AgentTurnEnvelope envelope;
        envelope.set_turn_id("turn-1");
        envelope.set_agent(v1::agent::AGENT_KIND_CLAUDE);
        auto& start = *envelope.mutable_start();
        start.set_prompt(prompt);
        start.set_model("opus");
        start.mutable_workspace()->set_cwd("/work/repo");
        start.set_provider_options_json(nlohmann::json{{"chatId", "chat-1"}, {"scheduleId", "s1"}, {"targetDeviceId", scheduleHostId},
                                                       {"cwd", "/work/repo"}, {"permissionMode", "auto-accept-edits"},
                                                       {"reasoningLevel", "high"}, {"message", "ignored"}}.dump());
        auto& slot = *start.mutable_schedule_run();
        slot.set_schedule_id("s1");
        slot.set_authorization_id(authorizationId);
        slot.set_revision(revision);
        slot.set_scheduled_for_ms(scheduledForMs);
        slot.set_chat_id("chat-1");
        return envelope;
    }

    std::string verdict(v1::agent::AgentTurnEnvelope envelope) {
        try {
            io.run(schedules->verifyRun(std::move(envelope), scheduleUserId));
            return "admitted";
        } catch (const bus::BusError& error) {
            return error.detail();
        }
    }

    template <typename F>
    std::string refusal(F&& f) {
        try {
            f();
            return "accepted";
        } catch (const bus::BusError& error) {
            return error.detail();
        }
    }

    std::int64_t slotMs(sys_seconds at) const { return duration_cast<milliseconds>(at.time_since_epoch()).count(); }
};

TEST_F(ScheduleAuthorizationsTest, AuthorizesRenewsAndRefusesChangedOrBadDefinitions) {
    const auto first = authorize(validDefinition());
    EXPECT_EQ(first.authorization_id().size(), 36u);
    EXPECT_EQ(first.expires_at_ms(), (clock.seconds() + 31'536'000) * 1000);
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / ScheduleAuthorizations::fileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    clock.advance(seconds(10));
    const auto renewed = authorize(validDefinition());
    EXPECT_EQ(renewed.authorization_id(), first.authorization_id());
    EXPECT_EQ(renewed.expires_at_ms(), first.expires_at_ms());

    auto changed = validDefinition();
    changed.title = "Other";
    EXPECT_EQ(refusal([&] { authorize(changed); }), "this schedule changed; reopen it before saving");
    auto disabled = validDefinition();
    disabled.revision = 2;
    disabled.enabled = false;
    const auto off = authorize(disabled);
    EXPECT_NE(off.authorization_id(), first.authorization_id());
    EXPECT_TRUE(schedules->storedApprovals().at("user-1/s1").revoked);

    EXPECT_EQ(refusal([&] { revoke(1); }), "this schedule changed; reopen it before deleting");
    EXPECT_EQ(refusal([&] { revoke(2, "unknown"); }), "accepted");
    EXPECT_EQ(schedules->storedApprovals().size(), 1u);

    auto invalid = validDefinition();
    invalid.hour = 24;
    EXPECT_EQ(refusal([&] { authorize(invalid, "s2"); }), "invalid schedule definition for this host");
    EXPECT_EQ(refusal([&] { authorizeRaw("s2", "{not json"); }), "invalid schedule definition for this host");
    EXPECT_EQ(refusal([&] { authorize(validDefinition(), "a/b"); }), "invalid schedule identity");
    EXPECT_EQ(refusal([&] { authorize(validDefinition(), std::string(257, 's')); }), "invalid schedule identity");
    EXPECT_EQ(refusal([&] { authorizeRaw("s2", validDefinition().encode().dump(), bus::BusLane::service); }),
              "schedule authorization requires a paired client");

    // The size limit counts the definition's bytes, padding included.
    std::string padded = validDefinition().encode().dump();
    padded.insert(padded.size() - 1, std::string(160'000 - padded.size(), ' '));
    EXPECT_EQ(refusal([&] { authorizeRaw("s3", padded); }), "accepted");
    padded.insert(padded.size() - 1, " ");
    EXPECT_EQ(refusal([&] { authorizeRaw("s4", padded); }), "schedule definition is too large");
}

TEST_F(ScheduleAuthorizationsTest, AScheduledRunIsAdmittedOncePerSlotWithinTwoMinutes) {
    const auto id = authorize(validDefinition()).authorization_id();
    // The next 09:00 in New York (EDT) is 2024-06-04 13:00 UTC.
    const sys_seconds slot = sys_days(2024y / 6 / 4) + 13h;
    clock.set(slot + seconds(120) + milliseconds(1));
    EXPECT_EQ(verdict(run(id, slotMs(slot))), "schedule run is expired, outside its approved time, or already consumed");
    clock.set(slot - milliseconds(1));
    EXPECT_EQ(verdict(run(id, slotMs(slot))), "schedule run is expired, outside its approved time, or already consumed");
    clock.set(slot + seconds(120));
    EXPECT_EQ(verdict(run(id, slotMs(slot) + 1)), "schedule run is expired, outside its approved time, or already consumed");
    EXPECT_EQ(verdict(run(id, slotMs(slot), 1, "tidy the repo\n")), "scheduled start does not match its approved prompt or workspace");
    EXPECT_EQ(verdict(run(id, slotMs(slot), 2)), "schedule authorization was replaced or revoked");
    EXPECT_EQ(verdict(run("other-id", slotMs(slot))), "schedule authorization was replaced or revoked");
    auto extra = run(id, slotMs(slot));
    extra.mutable_start()->set_provider_options_json(R"({"chatId":"chat-1","surprise":1})");
    EXPECT_EQ(verdict(extra), "scheduled start does not match its approved agent settings");
    auto resumed = run(id, slotMs(slot));
    resumed.mutable_start()->set_is_resumed(true);
    EXPECT_EQ(verdict(resumed), "scheduled start does not match its approved prompt or workspace");
    for (const std::string& options : {std::string(), std::string("{not json"), std::string("[1]"),
                                       "{\"chatId\":" + std::string(3000, '[') + std::string(3000, ']') + "}"}) {
        auto unreadable = run(id, slotMs(slot));
        unreadable.mutable_start()->set_provider_options_json(options);
        EXPECT_EQ(verdict(unreadable), "scheduled start does not match its approved agent settings") << options.substr(0, 20);
    }

    EXPECT_EQ(verdict(run(id, slotMs(slot))), "admitted");
    EXPECT_EQ(verdict(run(id, slotMs(slot))), "schedule run is expired, outside its approved time, or already consumed");
    ASSERT_TRUE(schedules->storedApprovals().at("user-1/s1").lastRunAt);

    // Through the agent-start check, the phone reads the generic permission text.
    clock.set(slot + hours(24) + seconds(5));
    bus::BusMessage unsignedMessage;
    EXPECT_EQ(io.run(enforcer.verifyAgentStart(run(id, slotMs(slot + hours(24))), unsignedMessage, scheduleUserId)), std::nullopt);
    EXPECT_EQ(io.run(enforcer.verifyAgentStart(run(id, slotMs(slot + hours(24))), unsignedMessage, scheduleUserId)),
              "Schedule authorization failed: You don't have permission to do that.");
}

// The approvals' file on a file system the test drives, whose writes hang on command.
class ScheduleStateFolderTest : public ScheduleAuthorizationsTest {
protected:
    void SetUp() override {
        if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
        ScheduleAuthorizationsTest::SetUp();
        mirror.emplace();
        schedules = std::make_unique<ScheduleAuthorizations>(ScheduleAuthorizations::Dependencies{
            mirror->root() / ScheduleAuthorizations::fileName, trusted, enforcer, scheduleHostId, clock.function()});
    }
    std::optional<tamzil::testing::FuseMirror> mirror;
};

// A run whose record hangs on the disk holds no one else: the approvals are read and other
// runs checked meanwhile (the slot already counts as consumed), and the run itself is refused
// at its bound, saying what holds it, not admitted.
TEST_F(ScheduleStateFolderTest, ARunWhoseRecordHangsHoldsNoOtherCheckAndIsRefusedAtItsBound) {
    const auto id = authorize(validDefinition()).authorization_id();
    const sys_seconds slot = sys_days(2024y / 6 / 4) + 13h;
    clock.set(slot + seconds(5));
    platform::TimerClock::Hold hold;
    mirror->hang("write,fsync,create,rename", "/");
    auto recording = std::async(std::launch::async, [&] { return verdict(run(id, slotMs(slot))); });
    ASSERT_TRUE(mirror->waitUntilBlocked(1));

    auto others = std::async(std::launch::async, [&] {
        return verdict(run(id, slotMs(slot))) + " | " + verdict(run("other-id", slotMs(slot))) + " | " +
               std::to_string(schedules->storedApprovals().size());
    });
    const bool answered = others.wait_for(seconds(30)) == std::future_status::ready;
    const bool bounded = answered && hold.awaitAndExpire(ScheduleAuthorizations::writeBoundTimerName, 1);
    const bool refused = bounded && recording.wait_for(seconds(30)) == std::future_status::ready;
    if (!refused) mirror->release();
    ASSERT_TRUE(answered) << "a read waited for the hung write";
    EXPECT_EQ(others.get(),
              "schedule run is expired, outside its approved time, or already consumed | "
              "schedule authorization was replaced or revoked | 1");
    ASSERT_TRUE(bounded);
    ASSERT_TRUE(refused);
    EXPECT_EQ(recording.get(),
              "schedule approvals could not be stored: its write of schedule_authorizations.json has not ended within 5 s; "
              "the change takes effect only if that write ends");
    mirror->release();
}

// A call whose first read of the file hangs, and then one whose write hangs: the loop that
// received each goes on answering others, and each is refused at its bound, saying why.
TEST_F(ScheduleStateFolderTest, ACallWhoseReadOrWriteHangsLeavesItsLoopFreeAndIsRefusedAtItsBound) {
    { std::ofstream(mirror->backing() / ScheduleAuthorizations::fileName) << "{}"; }
    schedules = std::make_unique<ScheduleAuthorizations>(ScheduleAuthorizations::Dependencies{
        mirror->root() / ScheduleAuthorizations::fileName, trusted, enforcer, scheduleHostId, clock.function(),
        captured.log()});
    v1::agent::AuthorizeScheduleRequest request;
    request.set_schedule_id("s1");
    request.set_definition_json(validDefinition().encode().dump());
    const std::string payload = request.SerializeAsString();
    const auto loopAnswers = [&] {
        std::promise<void> pinged;
        boost::asio::post(io.executor(), [&pinged] { pinged.set_value(); });
        return pinged.get_future().wait_for(30s) == std::future_status::ready;
    };
    const auto outcome = [](std::future<std::string>& answer) {
        if (answer.wait_for(30s) != std::future_status::ready) return std::string("unanswered");
        try {
            answer.get();
            return std::string("stored");
        } catch (const bus::BusError& error) {
            return error.detail() + " (" + std::string(bus::wireString(error.code())) + ")";
        }
    };
    const struct {
        const char* hung;
        const char* timer;
        std::string refusal;
    } cases[] = {
        {"getattr,open,read", ScheduleAuthorizations::readBoundTimerName,
         "stored schedule approvals could not be read; try again (UNAVAILABLE)"},
        {"write,fsync,create,rename", ScheduleAuthorizations::writeBoundTimerName,
         "schedule approvals could not be stored: its write of schedule_authorizations.json has not ended within 5 s; "
         "the change takes effect only if that write ends (UNAVAILABLE)"},
    };
    for (const auto& c : cases) {
        platform::TimerClock::Hold hold;
        mirror->hang(c.hung, "/");
        auto answer = callOn("authorize_schedule", payload, signedContext("authorize_schedule", payload, bus::BusLane::client));
        const bool blocked = mirror->waitUntilBlocked(1);
        const bool answering = blocked && loopAnswers();
        const bool bounded = answering && hold.awaitAndExpire(c.timer, 1);
        const std::string said = bounded ? outcome(answer) : "not bounded";
        mirror->release();
        EXPECT_TRUE(blocked) << c.hung;
        EXPECT_TRUE(answering) << c.hung << ": the loop waited on the disk";
        EXPECT_EQ(said, c.refusal) << c.hung;
        if (answer.valid()) answer.wait();
        schedules->storedApprovals();
    }
    EXPECT_TRUE(captured.hasLine("schedule_authorizations.json not loaded: its read has not ended within 5 s: " +
                                 (mirror->root() / ScheduleAuthorizations::fileName).string()));
}

// A scheduled start whose approvals' first read hangs, and then one whose record hangs: the loop
// that awaits its check goes on answering others, and the start is refused at its bound.
TEST_F(ScheduleStateFolderTest, AScheduledStartWhoseReadOrRecordHangsLeavesItsLoopFreeAndIsRefusedAtItsBound) {
    const auto id = authorize(validDefinition()).authorization_id();
    const sys_seconds slot = sys_days(2024y / 6 / 4) + 13h;
    clock.set(slot + seconds(5));
    // Read afresh: the next check is the file's first read.
    schedules = std::make_unique<ScheduleAuthorizations>(ScheduleAuthorizations::Dependencies{
        mirror->root() / ScheduleAuthorizations::fileName, trusted, enforcer, scheduleHostId, clock.function(),
        captured.log()});
    const auto startVerdict = [&](v1::agent::AgentTurnEnvelope envelope) {
        return boost::asio::co_spawn(io.executor(),
                                     enforcer.verifyAgentStart(std::move(envelope), bus::BusMessage{}, scheduleUserId),
                                     boost::asio::use_future);
    };
    // A ping, and an unsigned start's check, both on the loop that awaits the hung one.
    const auto loopAnswers = [&] {
        const auto pinged = std::make_shared<std::promise<void>>();
        boost::asio::post(io.executor(), [pinged] { pinged->set_value(); });
        if (pinged->get_future().wait_for(30s) != std::future_status::ready) return std::string("no ping");
        v1::agent::AgentTurnEnvelope unsignedStart;
        unsignedStart.mutable_start()->set_prompt("p");
        auto other = startVerdict(unsignedStart);
        if (other.wait_for(30s) != std::future_status::ready) return std::string("no verdict");
        return other.get().value_or("accepted");
    };
    const std::string refused = "Schedule authorization failed: Can't reach the server. Check your connection and try again.";
    const struct {
        const char* hung;
        const char* timer;
    } cases[] = {
        {"getattr,open,read", ScheduleAuthorizations::readBoundTimerName},
        {"write,fsync,create,rename", ScheduleAuthorizations::writeBoundTimerName},
    };
    for (const auto& c : cases) {
        platform::TimerClock::Hold hold;
        mirror->hang(c.hung, "/");
        auto answer = startVerdict(run(id, slotMs(slot)));
        const bool blocked = mirror->waitUntilBlocked(1);
        const std::string others = blocked ? loopAnswers() : "not blocked";
        const bool bounded = others == "agent start is not signed" && hold.awaitAndExpire(c.timer, 1);
        const bool answered = bounded && answer.wait_for(30s) == std::future_status::ready;
        mirror->release();
        EXPECT_EQ(others, "agent start is not signed") << c.hung << ": the loop waited on the disk";
        ASSERT_TRUE(bounded) << c.hung;
        ASSERT_TRUE(answered) << c.hung;
        EXPECT_EQ(answer.get().value_or("accepted"), refused) << c.hung;
    }
    EXPECT_TRUE(captured.hasLine("schedule_authorizations.json not loaded: its read has not ended within 5 s: " +
                                 (mirror->root() / ScheduleAuthorizations::fileName).string()));
}

TEST_F(ScheduleAuthorizationsTest, PairingChangesAndRevocationsEndTheApproval) {
    const auto id = authorize(validDefinition()).authorization_id();
    const sys_seconds slot = sys_days(2024y / 6 / 4) + 13h;
    clock.set(slot + seconds(30));
    const testing::TestP256SigningKey newKey;
    pair(newKey, sys_seconds(seconds(1'700'000'500)));
    EXPECT_EQ(verdict(run(id, slotMs(slot))), "schedule authorization was replaced or revoked");
    trusted.revoke("phone-1");
    EXPECT_EQ(verdict(run(id, slotMs(slot))), "schedule is not authorized on this Mac");

    pair(phone, sys_seconds(seconds(1'700'000'000)));
    revoke(1);
    EXPECT_EQ(verdict(run(id, slotMs(slot))), "schedule authorization was replaced or revoked");
    EXPECT_EQ(refusal([&] { authorize(validDefinition()); }), "this schedule changed; reopen it before saving");
}

// Each damaged file fails the call that meets it with a typed error, is kept
// aside under a name of its own, and the next call starts afresh.
TEST_F(ScheduleAuthorizationsTest, ADamagedFileIsKeptAsideAndTheNextCallStartsAfresh) {
    const auto file = folder.path() / ScheduleAuthorizations::fileName;
    authorize(validDefinition());
    std::string stored;
    {
        std::ifstream in(file);
        stored.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string farFuture = stored;
    const auto expires = farFuture.find("\"expiresAt\":");
    farFuture.replace(expires, farFuture.find(',', expires) - expires, "\"expiresAt\":1e300");
    std::string farPast = stored;
    const auto issued = farPast.find("\"issuedAt\":");
    farPast.replace(issued, farPast.find(',', issued) - issued, "\"issuedAt\":-1e11");
    const std::vector<std::string> damaged = {"[1,2", "[]", farFuture, farPast, "{\"a\":" + std::string(3000, '[') + std::string(3000, ']') + "}"};
    for (const auto& text : damaged) {
        { std::ofstream(file, std::ios::trunc) << text; }
        schedules = std::make_unique<ScheduleAuthorizations>(ScheduleAuthorizations::Dependencies{
            file, trusted, enforcer, scheduleHostId, clock.function(), captured.log()});
        try {
            io.run(schedules->verifyRun(run("x", 0), scheduleUserId));
            ADD_FAILURE() << "admitted with " << text.substr(0, 40);
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error.code(), bus::BusErrorCode::unavailable);
        }
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(schedules->storedApprovals().empty());
        EXPECT_EQ(authorize(validDefinition(), "s2").authorization_id().size(), 36u);
        std::filesystem::remove(file);
    }
    std::size_t kept = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder.path()))
        kept += item.path().filename().string().starts_with("schedule_authorizations.json.unreadable-");
    EXPECT_EQ(kept, damaged.size());
}

TEST_F(ScheduleAuthorizationsTest, RequestsThatDoNotDecodeFailWithATypedError) {
    v1::agent::AuthorizeScheduleRequest request;
    request.set_schedule_id("s1");
    request.set_definition_json(validDefinition().encode().dump());
    // A tag wider than 32 bits, which libprotobuf alone reads as field 1.
    const std::string wideTag = "\x8A\x80\x80\x80\x10" + request.SerializeAsString().substr(1);
    try {
        call("authorize_schedule", wideTag);
        ADD_FAILURE() << "authorized";
    } catch (const bus::BusError& error) {
        EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
        EXPECT_EQ(error.detail(), "could not decode tamzil.v1.agent.AuthorizeScheduleRequest");
    }
    try {
        call("revoke_schedule", "\x0A\x05s1");
        ADD_FAILURE() << "revoked";
    } catch (const bus::BusError& error) {
        EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
    }
    EXPECT_TRUE(schedules->storedApprovals().empty());
}

}  // namespace
}  // namespace tamzil::identity
