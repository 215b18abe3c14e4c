#include "Platform/Approval/ScriptedApprovalPrompt.hpp"
#include "Tamzil_Host/Identity/PairingApprovalCoordinator.hpp"
#include "Tamzil_Host/Identity/PairingProtocol.hpp"
#include "Tamzil_Host/Identity/PairingService.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "Tamzil_Host/Identity/UsedUnpairStatements.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>
#include <future>
#include <map>
#include <sstream>

namespace tamzil::identity {
namespace {

namespace P = PairingProtocol;

struct Published {
    std::string userId, deviceId, event, payload;
};

class PairingServiceTest : public ::testing::Test {
protected:
    testing::IoThread io;
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    testing::TestP256SigningKey phone;
    std::shared_ptr<platform::ScriptedApprovalPrompt> prompt = std::make_shared<platform::ScriptedApprovalPrompt>();
    testing::ReadTrustedDevices trusted{folder.path() / "authorized_keys.json", captured.log()};
    PairingApprovalCoordinator approval{prompt, captured.log()};
    std::vector<Published> published;
    PairingService service{{trusted, approval,
                            [this](std::string u, std::string d, std::string e, std::string p) -> boost::asio::awaitable<void> {
                                published.push_back({std::move(u), std::move(d), std::move(e), std::move(p)});
                                co_return;
                            },
                            "mac-1", captured.log(), clock.function()}};

    std::string call(const std::string& method, const std::string& payload, std::optional<std::string> sender = "phone-1",
                     const std::string& user = "user-1") {
        bus::BusRequestContext context;
        context.event = "pairing." + method;
        context.fromDevice = std::move(sender);
        return io.run(service.handle(method, payload, context, user));
    }
    std::string refusal(const std::string& method, const std::string& payload, std::optional<std::string> sender = "phone-1") {
        try {
            call(method, payload, std::move(sender));
            return "answered";
        } catch (const bus::BusError& error) {
            return error.detail() + " " + std::string(bus::wireString(error.code()));
        }
    }
    std::string publicKey() const { return testing::b64(phone.rawPublicKey()); }
    std::string pairRequest(const std::string& label = "Work phone") {
        return P::encode(P::Request{"phone-1", publicKey(), label});
    }
    std::string confirmFor(const std::string& nonce, const std::string& user = "user-1") {
        const auto statement = PairingService::pairStatement(user, "mac-1", "phone-1", publicKey(), nonce);
        return P::encode(P::Confirm{"phone-1", nonce, testing::b64(phone.signRaw(statement))});
    }
};

TEST_F(PairingServiceTest, RequestConfirmStatusAndRevoke) {
    prompt->answerNext(true);
    const auto approved = P::decode<P::RequestResponse>(call("request", pairRequest()));
    ASSERT_EQ(approved.status, P::RequestStatus::approved);
    ASSERT_EQ(approved.nonce->size(), 44u);
    EXPECT_EQ(prompt->questions().at(0).message, "Allow \u201cWork phone\u201d to control this Mac?");
    EXPECT_TRUE(captured.hasLine("pairing prompt for phone-1: allowed"));

    // A bad signature leaves the challenge for a correct one.
    const auto bad = P::encode(P::Confirm{"phone-1", *approved.nonce, testing::b64(phone.signRaw("other"))});
    EXPECT_EQ(P::decode<P::ConfirmResponse>(call("confirm", bad)).message, "signature verification failed");
    EXPECT_EQ(P::decode<P::ConfirmResponse>(call("confirm", confirmFor(*approved.nonce))).status, P::ConfirmStatus::paired);
    EXPECT_EQ(P::decode<P::ConfirmResponse>(call("confirm", confirmFor(*approved.nonce))).message,
              "no pending pairing for this challenge (expired or never approved)");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].event, "pairing.changed");
    EXPECT_EQ(published[0].payload, R"({"hostDeviceId":"mac-1","trusted":true})");
    EXPECT_EQ(trusted.entry("phone-1")->label, "Work phone");

    EXPECT_EQ(P::decode<P::RequestResponse>(call("request", pairRequest("other label"))).status, P::RequestStatus::alreadyPaired);
    EXPECT_TRUE(P::decode<P::StatusResponse>(call("status", P::encode(P::StatusRequest{"someone-else", publicKey()}))).trusted);

    std::vector<std::string> ended;
    trusted.observeTrustEnded([&](const std::string& deviceId, const std::string& userId) {
        ended.push_back(deviceId + "/" + userId);
    });
    const auto unpair = testing::b64(phone.signRaw(P::unpairStatement("user-1", "mac-1", "phone-1")));
    const auto revoked = P::decode<P::RevokeResponse>(call("revoke", P::encode(P::RevokeRequest{"phone-1", unpair})));
    EXPECT_TRUE(revoked.revoked);
    EXPECT_FALSE(revoked.message);
    EXPECT_EQ(published.back().payload, R"({"hostDeviceId":"mac-1","trusted":false})");
    EXPECT_EQ(P::decode<P::RevokeResponse>(call("revoke", P::encode(P::RevokeRequest{"phone-1", unpair}))).message, "not paired");
    EXPECT_EQ(published.size(), 2u);
    EXPECT_EQ(ended, std::vector<std::string>{"phone-1/user-1"});
}

TEST_F(PairingServiceTest, DeniedExpiredAndMismatchedPairings) {
    EXPECT_EQ(P::decode<P::RequestResponse>(call("request", pairRequest(""))).message, "declined on the Mac");
    EXPECT_EQ(prompt->questions().at(0).message, "Allow \u201cphone-1\u201d to control this Mac?");

    prompt->answerNext(true);
    const auto first = *P::decode<P::RequestResponse>(call("request", pairRequest())).nonce;
    clock.advance(std::chrono::seconds(120));
    EXPECT_EQ(P::decode<P::ConfirmResponse>(call("confirm", confirmFor(first))).message,
              "no pending pairing for this challenge (expired or never approved)");

    prompt->answerNext(true);
    const auto second = *P::decode<P::RequestResponse>(call("request", pairRequest())).nonce;
    bus::BusRequestContext context;
    context.fromDevice = "phone-1";
    EXPECT_EQ(P::decode<P::ConfirmResponse>(io.run(service.handle("confirm", confirmFor(second, "user-2"), context, "user-2"))).message,
              "pairing context mismatch");
    EXPECT_FALSE(trusted.entry("phone-1"));
    EXPECT_TRUE(published.empty());
}

TEST_F(PairingServiceTest, ThrownRefusals) {
    EXPECT_EQ(refusal("Request", pairRequest(), std::nullopt), "pairing requires an identified caller device INVALID_ARGUMENT");
    EXPECT_EQ(refusal("Request", pairRequest()), "unknown pairing method 'Request' UNSUPPORTED");
    EXPECT_EQ(refusal("request", "{}"), "malformed pairing.request INVALID_ARGUMENT");
    EXPECT_EQ(refusal("confirm", "[]"), "malformed pairing.confirm INVALID_ARGUMENT");
    EXPECT_EQ(refusal("status", "{}"), "malformed pairing.status INVALID_ARGUMENT");
    EXPECT_EQ(refusal("revoke", "{}"), "malformed pairing.revoke INVALID_ARGUMENT");
    EXPECT_EQ(refusal("request", pairRequest(), "phone-2"), "deviceId does not match sender INVALID_ARGUMENT");
    EXPECT_EQ(refusal("request", P::encode(P::Request{"phone-1", "not base64", "x"})), "invalid publicKey INVALID_ARGUMENT");
}

// Ids that differ from another only in a blank, a control character or a subject separator
// would share its subjects: they are refused before the Mac is asked, and nothing is trusted.
TEST_F(PairingServiceTest, DeviceIdsThatShareAnotherIdsSubjectsAreRefused) {
    const std::string refused = std::string(TrustedDevices::unpairableDeviceIdText) + " INVALID_ARGUMENT";
    for (const std::string id : {"ph\tone", "ph one", "ph.one", "ph*one", "ph>one", "ph\x7fone", "phone ", "\nphone"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(refusal("request", P::encode(P::Request{id, publicKey(), "Work phone"}), id), refused);
        EXPECT_FALSE(trusted.entry(id));
        EXPECT_THROW(trusted.add({id, publicKey(), "Work phone", "user-1", {}}), TrustedDevices::UnpairableDeviceId);
        EXPECT_FALSE(trusted.entry(id));
    }
    EXPECT_TRUE(prompt->questions().empty());
    EXPECT_TRUE(trusted.entriesByPairingTime().empty());
    // The id they would have shared pairs as before.
    prompt->answerNext(true);
    const auto approved = P::decode<P::RequestResponse>(call("request", P::encode(P::Request{"ph_one", publicKey(), "x"}), "ph_one"));
    EXPECT_EQ(approved.status, P::RequestStatus::approved);
}

// A list read at start holding ids of every kind: the request, the status and the list agree on
// each, and every id that stays trusted owns its subjects, which the subject checks take.
TEST_F(PairingServiceTest, TheListTheRequestAndTheStatusJudgeEveryIdAlike) {
    auto list = nlohmann::json::array();
    for (const auto& c : testing::deviceIdCases())
        list.push_back({{"deviceId", c.id}, {"publicKey", publicKey()}, {"label", "l"}, {"uid", "user-1"},
                        {"pairedAt", "2024-01-01T00:00:00Z"}});
    {
        std::ofstream out(folder.path() / "authorized_keys.json");
        out << list.dump();
    }
    // The host as it starts on this list.
    testing::ReadTrustedDevices startList{folder.path() / "authorized_keys.json", captured.log()};
    PairingService startService{{startList, approval, [](std::string, std::string, std::string, std::string) -> boost::asio::awaitable<void> { co_return; },
                                 "mac-1", captured.log(), clock.function()}};
    const auto ask = [&](const std::string& method, const std::string& payload, const std::string& sender) {
        bus::BusRequestContext context;
        context.event = "pairing." + method;
        context.fromDevice = sender;
        return io.run(startService.handle(method, payload, context, "user-1"));
    };
    const std::string refused = std::string(TrustedDevices::unpairableDeviceIdText) + " INVALID_ARGUMENT";
    std::vector<std::string> kept;
    for (const auto& c : testing::deviceIdCases()) {
        SCOPED_TRACE(nlohmann::json(c.id).dump());
        EXPECT_EQ(TrustedDevices::isPairableDeviceId(c.id), c.pairable);
        const auto status = P::decode<P::StatusResponse>(ask("status", P::encode(P::StatusRequest{c.id, publicKey()}), c.id));
        EXPECT_EQ(status.trusted, c.pairable);
        const auto request = P::encode(P::Request{c.id, publicKey(), "Work phone"});
        if (c.pairable) {
            kept.push_back(c.id);
            EXPECT_EQ(P::decode<P::RequestResponse>(ask("request", request, c.id)).status, P::RequestStatus::alreadyPaired);
            EXPECT_EQ(bus::BusSubjects::token(c.id), c.id);
            EXPECT_TRUE(bus::BusSubjects::isDeviceEventSubject(bus::BusSubjects::deviceEvent("user-1", c.id, "sim.frame"), "user-1"));
        } else {
            try {
                ask("request", request, c.id);
                ADD_FAILURE() << "answered";
            } catch (const bus::BusError& error) {
                EXPECT_EQ(error.detail() + " " + std::string(bus::wireString(error.code())), refused);
            }
            EXPECT_THROW(startList.add({c.id, publicKey(), "Work phone", "user-1", {}}), TrustedDevices::UnpairableDeviceId);
        }
    }
    std::vector<std::string> listed;
    for (const auto& entry : startList.entriesByPairingTime()) listed.push_back(entry.deviceId);
    std::sort(listed.begin(), listed.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listed, kept);
    // Each entry set aside is logged once, at the one load.
    std::size_t setAside = 0;
    for (const auto& line : captured.lines("trusted-devices")) setAside += line.find("set aside") != std::string::npos;
    EXPECT_EQ(setAside, testing::deviceIdCases().size() - kept.size());
    EXPECT_TRUE(captured.hasLine(
        "authorized_keys.json lists device \"ph\\tone\", whose id cannot be paired; set aside until it pairs again"));
    EXPECT_TRUE(prompt->questions().empty());
}

// The state folder on a file system the test drives: its writes hang, or fail, on command.
// A phone that retries through several connections sends one unpair many times at once: it is
// carried out once, each other copy finding the phone gone.
TEST_F(PairingServiceTest, TwoHundredCopiesOfOneUnpairAreCarriedOutOnce) {
    trusted.add({"phone-1", publicKey(), "Phone", "user-1", std::chrono::sys_seconds(std::chrono::seconds(1))});
    const auto unpair = testing::b64(phone.signRaw(P::unpairStatement("user-1", "mac-1", "phone-1")));
    const std::string request = P::encode(P::RevokeRequest{"phone-1", unpair});
    bus::BusRequestContext context;
    context.fromDevice = "phone-1";
    std::vector<std::future<std::string>> copies;
    for (int i = 0; i < 200; ++i)
        copies.push_back(boost::asio::co_spawn(io.context(), service.handle("revoke", request, context, "user-1"),
                                               boost::asio::use_future));
    std::map<std::string, int> answers;
    for (auto& copy : copies) ++answers[copy.get()];
    EXPECT_EQ(answers, (std::map<std::string, int>{{R"({"revoked":true})", 1}, {R"({"message":"not paired","revoked":true})", 199}}));
    const auto lines = captured.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "self-unpaired phone-1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "revoked device phone-1"), 1);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].event, "pairing.changed");
    EXPECT_FALSE(trusted.listedEntry("phone-1"));
}

// An unpair statement carries no nonce: a copy kept from before a re-pair is refused, and the
// phone stays paired, also once the host has started again; a new unpair of the phone is served.
TEST_F(PairingServiceTest, AnUnpairReplayedAfterARePairIsRefusedAlsoAfterARestart) {
    const TrustedDevices::Entry paired{"phone-1", publicKey(), "Phone", "user-1", std::chrono::sys_seconds(std::chrono::seconds(1))};
    trusted.add(paired);
    const auto unpairRequest = [&] {
        return P::encode(P::RevokeRequest{"phone-1", testing::b64(phone.signRaw(P::unpairStatement("user-1", "mac-1", "phone-1")))});
    };
    const std::string captured_ = unpairRequest();
    EXPECT_EQ(call("revoke", captured_), R"({"revoked":true})");
    trusted.add(paired);
    const std::string refused = std::string(R"({"message":")") + PairingService::usedStatementText + R"(","revoked":false})";
    EXPECT_EQ(call("revoke", captured_), refused);
    EXPECT_TRUE(trusted.entry("phone-1"));
    EXPECT_TRUE(captured.hasLine(std::string("unpair of phone-1 refused: ") + PairingService::usedStatementText));

    {
        testing::ReadTrustedDevices restarted{folder.path() / "authorized_keys.json", captured.log()};
        PairingService again{{restarted, approval, {}, "mac-1", captured.log(), clock.function()}};
        bus::BusRequestContext context;
        context.fromDevice = "phone-1";
        EXPECT_EQ(io.run(again.handle("revoke", captured_, context, "user-1")), refused);
        EXPECT_TRUE(restarted.entry("phone-1"));
        EXPECT_EQ(io.run(again.handle("revoke", unpairRequest(), context, "user-1")), R"({"revoked":true})");
        EXPECT_FALSE(restarted.listedEntry("phone-1"));
    }
    std::ifstream file(folder.path() / UsedUnpairStatements::fileName);
    const std::string kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2) << kept;
}

class PairingStateFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
        mirror.emplace();
        file = mirror->root() / ".tamzil" / TrustedDevices::fileName;
        trusted.emplace(file, captured.log());
        trusted->load();
        service.emplace(PairingService::Dependencies{
            *trusted, approval,
            [this](std::string u, std::string d, std::string e, std::string p) -> boost::asio::awaitable<void> {
                std::lock_guard lock(publishedMutex);
                published.push_back({std::move(u), std::move(d), std::move(e), std::move(p)});
                co_return;
            },
            "mac-1", captured.log(), clock.function()});
        trusted->add({"phone-1", testing::b64(phone.rawPublicKey()), "Phone", "user-1", std::chrono::sys_seconds(std::chrono::seconds(1))});
        trusted->add({"phone-2", testing::b64(tablet.rawPublicKey()), "Tablet", "user-1", std::chrono::sys_seconds(std::chrono::seconds(2))});
    }
    void TearDown() override { io.settle(); }

    static bus::BusRequestContext from(const std::string& device) {
        bus::BusRequestContext context;
        context.fromDevice = device;
        return context;
    }
    std::string revokeRequest() const {
        const auto unpair = testing::b64(phone.signRaw(P::unpairStatement("user-1", "mac-1", "phone-1")));
        return P::encode(P::RevokeRequest{"phone-1", unpair});
    }
    std::future<std::string> startRevoke() {
        return boost::asio::co_spawn(io.context(), service->handle("revoke", revokeRequest(), from("phone-1"), "user-1"),
                                     boost::asio::use_future);
    }
    bool trustedStatus(const std::string& device, const testing::TestP256SigningKey& key) {
        const auto request = P::encode(P::StatusRequest{device, testing::b64(key.rawPublicKey())});
        return P::decode<P::StatusResponse>(io.run(service->handle("status", request, from(device), "user-1"))).trusted;
    }
    template <typename T>
    static std::string thrownText(std::future<T>& future) {
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<no answer>";
        try {
            future.get();
            return "<answered>";
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    static std::string readWhole(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    testing::TestP256SigningKey phone, tablet;
    std::shared_ptr<platform::ScriptedApprovalPrompt> prompt = std::make_shared<platform::ScriptedApprovalPrompt>();
    PairingApprovalCoordinator approval{prompt, captured.log()};
    std::mutex publishedMutex;
    std::vector<Published> published;
    std::optional<tamzil::testing::FuseMirror> mirror;
    std::filesystem::path file;
    std::optional<TrustedDevices> trusted;
    std::optional<PairingService> service;
    testing::IoThread io;
};

// The unpair waits for its own write and no one else does: the loop goes on serving (the other
// phone's calls among them), the unpairing phone is trusted by no one from the moment it asked,
// and the unpair is answered at its bound, saying what holds it, not as done. A change asked
// behind it is refused at its own bound and never made; the revocation lands once the disk answers.
TEST_F(PairingStateFolderTest, AnUnpairWhoseWriteHangsHoldsOnlyItselfAndIsAnsweredAtItsBound) {
    platform::TimerClock::Hold hold;
    std::promise<std::string> ended;
    trusted->observeTrustEnded([&](const std::string& device, const std::string& user) { ended.set_value(device + "/" + user); });
    mirror->hang("write,fsync,create,rename", "/.tamzil");
    auto revoke = startRevoke();
    ASSERT_TRUE(mirror->waitUntilBlocked(1));

    EXPECT_TRUE(trustedStatus("phone-2", tablet));
    EXPECT_FALSE(trustedStatus("phone-1", phone));
    EXPECT_TRUE(trusted->isTrusted("phone-2", "user-1"));
    EXPECT_FALSE(trusted->isTrusted("phone-1", "user-1"));
    EXPECT_EQ(revoke.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ASSERT_TRUE(hold.awaitAndExpire(TrustedDevices::writeBoundTimerName, 1));
    EXPECT_EQ(thrownText(revoke),
              "failed to persist authorized_keys.json: its write in the state folder has not ended within 5 s; "
              "the change takes effect only if that write ends");
    EXPECT_GE(mirror->blocked(), 1);
    {
        std::lock_guard lock(publishedMutex);
        EXPECT_TRUE(published.empty());
    }

    TrustedDevices::Entry third{"phone-3", testing::b64(phone.rawPublicKey()), "Third", "user-1", std::chrono::sys_seconds(std::chrono::seconds(3))};
    auto add = boost::asio::co_spawn(io.context(), trusted->awaitAdd(third), boost::asio::use_future);
    ASSERT_TRUE(hold.awaitAndExpire(TrustedDevices::writeBoundTimerName, 2));
    EXPECT_EQ(thrownText(add),
              "failed to persist authorized_keys.json: an earlier write of it in the state folder has not ended within 5 s; "
              "nothing was changed");

    auto told = ended.get_future();
    mirror->release();
    ASSERT_EQ(told.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(told.get(), "phone-1/user-1");
    EXPECT_FALSE(trusted->listedEntry("phone-1"));
    EXPECT_FALSE(trusted->entry("phone-3"));
    EXPECT_TRUE(trusted->isTrusted("phone-2", "user-1"));
    testing::ReadTrustedDevices reread(mirror->backing() / ".tamzil" / TrustedDevices::fileName, captured.log());
    EXPECT_FALSE(reread.entry("phone-1"));
    EXPECT_FALSE(reread.entry("phone-3"));
    EXPECT_TRUE(reread.entry("phone-2"));
}

// A pairing asked while the state folder's writes hang: the request writes nothing and is
// answered at once; its confirm waits for its own write alone and is answered at its bound,
// saying the pairing takes effect only if that write ends. The phone is not trusted meanwhile,
// and is once the write lands.
TEST_F(PairingStateFolderTest, APairingWhoseWriteHangsIsApprovedAtOnceAndConfirmedAtItsBound) {
    platform::TimerClock::Hold hold;
    testing::TestP256SigningKey third;
    const std::string key = testing::b64(third.rawPublicKey());
    mirror->hang("write,fsync,create,rename", "/.tamzil");
    prompt->answerNext(true);
    const auto request = P::encode(P::Request{"phone-3", key, "Third"});
    const auto approved = P::decode<P::RequestResponse>(io.run(service->handle("request", request, from("phone-3"), "user-1")));
    ASSERT_EQ(approved.status, P::RequestStatus::approved);
    ASSERT_TRUE(approved.nonce);
    const auto statement = PairingService::pairStatement("user-1", "mac-1", "phone-3", key, *approved.nonce);
    const auto confirm = P::encode(P::Confirm{"phone-3", *approved.nonce, testing::b64(third.signRaw(statement))});
    auto confirming = boost::asio::co_spawn(io.context(), service->handle("confirm", confirm, from("phone-3"), "user-1"),
                                            boost::asio::use_future);
    ASSERT_TRUE(mirror->waitUntilBlocked(1));
    EXPECT_FALSE(trusted->isTrusted("phone-3", "user-1"));
    EXPECT_TRUE(trustedStatus("phone-2", tablet));
    EXPECT_EQ(confirming.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ASSERT_TRUE(hold.awaitAndExpire(TrustedDevices::writeBoundTimerName, 1));
    EXPECT_EQ(thrownText(confirming),
              "failed to persist authorized_keys.json: its write in the state folder has not ended within 5 s; "
              "the change takes effect only if that write ends");
    EXPECT_FALSE(trusted->isTrusted("phone-3", "user-1"));
    {
        std::lock_guard lock(publishedMutex);
        EXPECT_TRUE(published.empty());
    }

    mirror->release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!trusted->isTrusted("phone-3", "user-1") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(trusted->isTrusted("phone-3", "user-1"));
}

// A write the disk refuses is not believed, and the phone hears of the file by its name: the
// host's own paths stay in the host's log.
TEST_F(PairingStateFolderTest, AnUnpairRefusedForADiskErrorNamesTheFileAndNotTheHostsPaths) {
    const auto backingFile = mirror->backing() / ".tamzil" / TrustedDevices::fileName;
    const auto before = readWhole(backingFile);
    mirror->fail("create,write,fsync,rename", EIO, "/.tamzil");
    auto revoke = startRevoke();
    const auto text = thrownText(revoke);
    EXPECT_EQ(text, "failed to persist authorized_keys.json: create temporary file for authorized_keys.json: Input/output error");
    EXPECT_EQ(text.find(mirror->root().string()), std::string::npos);
    EXPECT_TRUE(captured.hasLine("failed to persist authorized_keys.json: create temporary file for " + file.string() +
                                 ": Input/output error"));
    EXPECT_TRUE(trusted->isTrusted("phone-1", "user-1"));
    EXPECT_EQ(readWhole(backingFile), before);
}

}  // namespace
}  // namespace tamzil::identity
