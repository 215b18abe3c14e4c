#include "TamzilBus/BusSubjects.hpp"
#include "TamzilBus/ChatSubjects.hpp"

#include <gtest/gtest.h>

namespace {

namespace S = tamzil::bus::BusSubjects;
namespace C = tamzil::bus::ChatSubjects;

TEST(SubjectToken, Rule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a.b c*d>e  ", "a_b_c_d_e"},
        {"", "_"},
        {" \n\r\t ", "_"},
        {".", "_"},
        {"\tab\t", "ab"},
        // Inside, a tab, a line break or another C0 control, and DEL: the server would split or end the line there.
        {"a\tb", "a_b"},
        {"a\r\nb", "a__b"},
        {"a\x01\x1f\x7f", "a___"},
        {std::string("a\0b", 3), "a_b"},
        {"\u00a0nbsp\u2028", "nbsp"},              // Unicode white space at the ends
        {"caf\u00e9.\u65e5\u672c", "caf\u00e9_\u65e5\u672c"},  // non-ASCII letters kept
        {"a.\u0301b", "a_\u0301b"},                 // a dot with a combining mark is still replaced
        {"x\u3000y", "x\u3000y"},                   // inner white space other than the blank is kept
        {"...", "___"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(S::token(input), expected) << input;
}

TEST(BusSubjects, Builders) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {S::inbox(" u.1 "), "_INBOX.u_1"},
        {S::rpc("u", "my device", "fs.read"), "rpc.u.my_device.fs.read"},
        {S::rpcWildcard("u", "d"), "rpc.u.d.>"},
        {S::srpc("u", "d", "git.status"), "srpc.u.d.git.status"},
        {S::srpcWildcard("u", "d"), "srpc.u.d.>"},
        {S::wake("u", "d*"), "wake.u.d_"},
        {S::deviceEvent("u", "d", "terminal.output"), "device.event.u.d.terminal.output"},
        {S::deviceEventWildcard("u", ""), "device.event.u._.>"},
        {S::deviceEventScoped("u", "d", "build.log", "b.1"), "device.event.u.d.build.log.b_1"},
        {S::deviceQueue("u", "d", "fs.changed"), "device.queue.u.d.fs.changed"},
        {S::deviceCast("u", "auth.logout"), "device.cast.u.auth.logout"},
        {S::deviceCastWildcard("u>"), "device.cast.u_.>"},
        {S::presence("u", "d"), "device.presence.u.d"},
        {S::workspaceEvent("u", "w", "fs.changed"), "workspace.event.u.w.fs.changed"},
        {S::workspaceEventWildcard("u", "w"), "workspace.event.u.w.>"},
        {S::usageReport("u", "d"), "agent.usage_report.u.d"},
    };
    for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
    EXPECT_EQ(S::serviceInbox, "_INBOX.svc");
    EXPECT_EQ(S::deviceQueueWildcard, "device.queue.>");
    EXPECT_EQ(S::presenceWildcard, "device.presence.>");
    EXPECT_EQ(S::wakeWildcard, "wake.>");
    EXPECT_EQ(S::deviceQueueStream, "DEVICE_QUEUE");
    EXPECT_EQ(S::presenceStream, "PRESENCE");
    EXPECT_EQ(S::pendingStream, "PENDING");
}

TEST(BusSubjects, RequestParsers) {
    using R = S::RpcSubject;
    EXPECT_EQ(S::parseRpc("rpc.u.d.fs.read"), (R{"u", "d", "fs.read"}));
    EXPECT_EQ(S::parseRpc("rpc.u.d.read"), std::nullopt);
    EXPECT_EQ(S::parseRpc("rpc.u.d.fs."), (R{"u", "d", "fs."}));
    EXPECT_EQ(S::parseRpc("RPC.u.d.fs.read"), std::nullopt);
    EXPECT_EQ(S::parseRpc("srpc.u.d.fs.read"), std::nullopt);
    EXPECT_EQ(S::parseRpc("rpc..d.fs.read"), (R{"", "d", "fs.read"}));
    EXPECT_EQ(S::parseSrpc("srpc.u.d.fs.read.more"), (R{"u", "d", "fs.read.more"}));
    EXPECT_EQ(S::parseSrpc("rpc.u.d.fs.read"), std::nullopt);
}

TEST(BusSubjects, EventQueueCastPresenceAndWakeParsers) {
    EXPECT_EQ(S::parseDeviceEvent("device.event.u.d.system.stats"),
              (S::DeviceEventSubject{"u", "d", "system.stats"}));
    EXPECT_EQ(S::parseDeviceEvent("device.event.u.d.stats"), std::nullopt);
    EXPECT_EQ(S::parseWorkspaceEvent("workspace.event.u.w.fs.changed"),
              (S::WorkspaceEventSubject{"u", "w", "fs.changed"}));
    EXPECT_EQ(S::parseWorkspaceEvent("workspace.event.u.w.changed"), std::nullopt);
    EXPECT_EQ(S::parseDeviceQueue("device.queue.u.d.item"), (S::DeviceQueueSubject{"u", "d", "item"}));
    EXPECT_EQ(S::parseDeviceQueue("device.queue.u.d"), std::nullopt);
    EXPECT_EQ(S::parseDeviceCast("device.cast.u.auth.logout.now"), (S::DeviceCastSubject{"u", "auth.logout.now"}));
    EXPECT_EQ(S::parseDeviceCast("device.cast.u"), std::nullopt);
    EXPECT_EQ(S::parsePresence("device.presence.u.d"), (S::DeviceSubject{"u", "d"}));
    EXPECT_EQ(S::parsePresence("device.presence.u.d.x"), std::nullopt);
    EXPECT_EQ(S::parsePresence("device.Presence.u.d"), std::nullopt);
    EXPECT_EQ(S::parseWake("wake.u.d"), (S::DeviceSubject{"u", "d"}));
    EXPECT_EQ(S::parseWake("wake.u.d.e"), std::nullopt);
    EXPECT_EQ(S::parseWake("wake.u"), std::nullopt);
}

TEST(BusSubjects, DeviceEventSubjectCheck) {
    EXPECT_TRUE(S::isDeviceEventSubject("device.event.u.phone.terminal.output", "u"));
    EXPECT_TRUE(S::isDeviceEventSubject("device.event.u.other-phone.sim.frame", "u"));
    EXPECT_TRUE(S::isDeviceEventSubject("device.event.a_b.d.x", "a.b"));
    EXPECT_FALSE(S::isDeviceEventSubject("device.event.u.phone.>", "u"));
    EXPECT_FALSE(S::isDeviceEventSubject("device.event.u.*.terminal", "u"));
    EXPECT_FALSE(S::isDeviceEventSubject("device.event.v.phone.terminal", "u"));
    EXPECT_FALSE(S::isDeviceEventSubject("device.event.uu.phone.terminal", "u"));
    EXPECT_FALSE(S::isDeviceEventSubject("device.queue.u.phone.terminal", "u"));
    // Nothing that would end the subject early on the wire, nor an empty token.
    for (const std::string bad : {"device.event.u.phone.a b", "device.event.u.phone.a\tb", "device.event.u.phone.a\nb",
                                  "device.event.u.phone.a\r\nPUB x 0", "device.event.u.phone.a\x01", "device.event.u.phone.a\x7f",
                                  "device.event.u.phone.a\u0085", "device.event.u.phone.a\u00a0", "device.event.u.phone.a\u2028",
                                  "device.event.u.phone..a", "device.event.u.phone.", "device.event.u."})
        EXPECT_FALSE(S::isDeviceEventSubject(bad, "u")) << bad;
    EXPECT_FALSE(S::isDeviceEventSubject(std::string("device.event.u.phone.a\0b", 24), "u"));
    EXPECT_TRUE(S::isDeviceEventSubject("device.event.u.phone.t\u00e9rminal", "u"));
}

TEST(BusSubjects, ADeviceEventSubjectAddressesOneDeviceOfOneUser) {
    const struct {
        const char* subject;
        const char* user;
        const char* device;
        bool addressed;
    } cases[] = {
        {"device.event.u.phone.ai.stream", "u", "phone", true},
        {"device.event.u.phone", "u", "phone", true},
        {"device.event.a_b.d_e.x", "a.b", "d.e", true},  // ids through the token rule
        {"device.event.u.phone-2.ai.stream", "u", "phone", false},
        {"device.event.u.phon", "u", "phone", false},
        {"device.event.v.phone.x", "u", "phone", false},
        {"device.event.uu.phone.x", "u", "phone", false},
        {"device.queue.u.phone.x", "u", "phone", false},
        {"workspace.event.u.phone.x", "u", "phone", false},
    };
    for (const auto& c : cases) EXPECT_EQ(S::addressesDevice(c.subject, c.user, c.device), c.addressed) << c.subject;
}

TEST(BusSubjects, DigestKey) {
    EXPECT_EQ(S::digestKey("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    const auto key = S::digestKey("host", "/work/app");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(key, S::digestKey("/work/app", "host"));
    EXPECT_NE(key, S::digestKey("hos", "t/work/app"));
}

TEST(ChatSubjects, Builders) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {C::send("c.1"), "chat.send.c_1"},
        {C::queue("c"), "chat.queue.c"},
        {C::steer("c"), "chat.steer.c"},
        {C::stream("a", "b c"), "chat.stream.a.b_c"},
        {C::history("c"), "chat.history.c"},
        {C::query("c"), "chat.query.c"},
        {C::search("c"), "chat.search.c"},
        {C::feedback("c"), "chat.feedback.c"},
        {C::compact("c"), "chat.compact.c"},
        {C::summaryGet("c"), "chat.summary_get.c"},
        {C::blob("c"), "chat.blob.c"},
        {C::commitMessage("c"), "chat.commit_message.c"},
        {C::reserve("c"), "chat.reserve.c"},
        {C::list("c"), "chat.list.c"},
        {C::sync("c"), "chat.sync.c"},
        {C::changed("c"), "chat.changed.c"},
        {C::update("c"), "chat.update.c"},
        {C::iconRefresh("c"), "chat.icon_refresh.c"},
        {C::delete_("c"), "chat.delete.c"},
        {C::alert("a", "b"), "chat.alert.a.b"},
        {C::laWildcard("u"), "chat.la.u.>"},
        {C::agentControl("x"), "agent.control.x"},
        {C::agentEvent("x"), "agent.event.x"},
        {C::agentEvent("x", "y"), "agent.event.x.y"},
        {C::appRoom("a", "b", "c"), "app.room.a.b.c"},
        {C::appRoomWildcard("a"), "app.room.a.>"},
        {C::userConfirm(""), "user.confirm._"},
        {C::presence("a", "b"), "presence.a.b"},
    };
    for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
}

}  // namespace
