#include "Platform/Crypto/Base64Url.hpp"
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Tamzil_Host/Identity/PairingProtocol.hpp"
#include "Tamzil_Host/Identity/QRPairingCoordinator.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace tamzil::identity {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpsServer;
using Phase = QRPairingCoordinator::Phase;
using State = QRPairingCoordinator::State;
constexpr std::string_view pairPrefix = "/api/devices/pair/";

// What a phone and the web API make of a scanned code; each field can be spoiled.
struct Redemption {
    std::string uid = "user-1";
    std::string hostDeviceId = "mac-1";
    std::string phoneDeviceId = "phone-1";
    std::string phoneLabel = "Work phone";
    std::optional<std::string> macEphemeralPubKey;  // the code's own by default
    std::optional<std::string> sealTo;              // X9.63; the code's key by default
    std::optional<std::string> plaintext;           // a device token for uid and mac-1 by default
    std::optional<std::string> signedPairingId;     // the code's own by default
    std::optional<std::string> signature;           // the phone's signature by default
};

class QRPairingTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    testing::TestTokenIssuer issuer;
    testing::TestP256SigningKey phone;
    // Declared before the server and the io thread, which use them until they stop.
    std::mutex mutex;
    std::condition_variable changes;
    std::map<std::string, LocalHttpsServer::Answer> armed;  // by pairing id; 204 otherwise
    std::vector<std::string> pasteboard;
    std::function<void()> onChange;  // runs on the main executor
    LocalHttpsServer web;
    testing::IoThread io;
    std::shared_ptr<platform::Keychain> keychain =
        std::make_shared<platform::FileKeychain>(folder.path() / "keychain" / "secrets.json", platform::HostKeychain::service);
    std::shared_ptr<AuthService> auth = AuthService::create({io.executor(), web.url(""), {web.certificate()}, keychain,
                                                             DeviceToken(issuer.pem(), captured.log(), clock.function()),
                                                             "mac-1", folder.path() / "credentials.json", captured.log(),
                                                             clock.function(), {}});
    testing::ReadTrustedDevices trusted{folder.path() / "authorized_keys.json", captured.log()};

    std::shared_ptr<QRPairingCoordinator> coordinator = make({1000ms, 50ms});

    void SetUp() override {
        web.handle(std::string(pairPrefix) + "*", [this](const LocalHttpsServer::Request& request) {
            std::lock_guard lock(mutex);
            const auto found = armed.find(request.target.substr(pairPrefix.size()));
            return found == armed.end() ? LocalHttpsServer::Answer{204, ""} : found->second;
        });
    }
    void TearDown() override { onMain([&] { coordinator->reset(); }); }

    std::shared_ptr<QRPairingCoordinator> make(QRPairingCoordinator::Timing timing, std::string base = {}) {
        return QRPairingCoordinator::create({io.executor(), base.empty() ? web.url("") : base, {web.certificate()}, auth, trusted,
                                             "mac-1", "Studio", captured.log(), clock.function(),
                                             [this](const std::string& text) { pasteboard.push_back(text); },
                                             [this] {
                                                 if (onChange) onChange();
                                                 std::lock_guard lock(mutex);
                                                 changes.notify_all();
                                             },
                                             timing});
    }
    template <typename F>
    decltype(std::declval<F>()()) onMain(F f) {
        std::promise<decltype(f())> done;
        boost::asio::post(io.context(), [&] {
            try {
                if constexpr (std::is_void_v<decltype(f())>) {
                    f();
                    done.set_value();
                } else {
                    done.set_value(f());
                }
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        return done.get_future().get();
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds deadline = 30s) {
        std::unique_lock lock(mutex);
        return changes.wait_for(lock, deadline, [&] {
            lock.unlock();
            const bool met = condition();
            lock.lock();
            return met;
        });
    }
    bool waitForPhase(Phase phase) {
        return waitFor([&] { return coordinator->state().phase == phase; });
    }
    PairingProtocol::QRPayload shownCode() {
        return PairingProtocol::decode<PairingProtocol::QRPayload>(*platform::base64UrlDecode(*coordinator->payloadCode()));
    }
    std::string tokenFor(const std::string& uid, const std::string& device = "mac-1") const {
        return issuer.token(uid, device, static_cast<double>(clock.seconds()) + 30 * 86'400);
    }
    std::string storedToken() { return keychain->read(platform::HostKeychain::deviceTokenAccount).text.value_or("none"); }

    // Starts a code and arms its redemption, spoiled as given.
    PairingProtocol::QRPayload startAndRedeem(const std::function<void(Redemption&)>& spoil = {}) {
        onMain([&] { coordinator->start(); });
        const auto code = shownCode();
        Redemption r;
        if (spoil) spoil(r);
        QRPairingCoordinator::RedeemResponse body;
        body.uid = r.uid;
        body.email = "a@example.test";
        body.phonePubKey = testing::b64(phone.rawPublicKey());
        body.phoneDeviceId = r.phoneDeviceId;
        body.phoneLabel = r.phoneLabel;
        body.hostDeviceId = r.hostDeviceId;
        body.macEphemeralPubKey = r.macEphemeralPubKey.value_or(code.macEphemeralPubKey);
        const auto sealTo = r.sealTo.value_or(*platform::base64Decode(code.macEphemeralPubKey));
        const auto sealed = PairSeal::seal(sealTo, r.plaintext.value_or(tokenFor(r.uid)));
        const std::string statement = QRPairingCoordinator::redemptionStatement(body, r.signedPairingId.value_or(code.pairingId));
        nlohmann::json json = {{"uid", body.uid},
                               {"email", *body.email},
                               {"displayName", nullptr},
                               {"sealed", sealed.toJson()},
                               {"phonePubKey", body.phonePubKey},
                               {"phoneDeviceId", body.phoneDeviceId},
                               {"phoneLabel", body.phoneLabel},
                               {"signature", r.signature.value_or(testing::b64(phone.signRaw(statement)))},
                               {"hostDeviceId", body.hostDeviceId},
                               {"macEphemeralPubKey", body.macEphemeralPubKey}};
        std::lock_guard lock(mutex);
        armed[code.pairingId] = {200, json.dump()};
        return code;
    }
};

TEST_F(QRPairingTest, RedeemingACodeSignsTheMacInAndTrustsThePhone) {
    // Read in the step that starts the code: no tick can come between them.
    const auto shownAtStart = onMain([&] {
        coordinator->start();
        return coordinator->countdownText();
    });
    EXPECT_EQ(shownAtStart, "2:00");
    EXPECT_EQ(coordinator->state(), State::of(Phase::displaying));
    const auto first = shownCode();
    EXPECT_EQ(first.v, 2);
    EXPECT_EQ(first.hostDeviceId, "mac-1");
    EXPECT_EQ(first.hostLabel, "Studio");
    EXPECT_EQ(first.pairingId.size(), 43u);
    EXPECT_EQ(first.macEphemeralPubKey.size(), 88u);
    EXPECT_EQ(coordinator->payloadCode()->find_first_of("+/="), std::string::npos);
    const auto image = coordinator->qrImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size % QRPairingCoordinator::qrScale, 0);
    EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(image->size * image->size));
    onMain([&] { coordinator->copyPayloadCode(); });
    EXPECT_EQ(pasteboard, std::vector<std::string>{*coordinator->payloadCode()});

    // A few 204 answers come first; the signed-out Mac then accepts the redemption.
    ASSERT_TRUE(waitFor([&] { return web.requests(std::string(pairPrefix) + first.pairingId) >= 3; }));
    onMain([&] { coordinator->reset(); });
    const auto code = startAndRedeem();
    ASSERT_TRUE(waitForPhase(Phase::paired));
    EXPECT_EQ(coordinator->state(), State::of(Phase::paired, "Work phone"));
    EXPECT_EQ(auth->credentials(), (StoredCredentials{"a@example.test", "user-1", "deviceToken"}));
    EXPECT_EQ(storedToken(), tokenFor("user-1"));
    const auto entry = trusted.entry("phone-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->publicKey, testing::b64(phone.rawPublicKey()));
    EXPECT_EQ(entry->uid, "user-1");
    EXPECT_TRUE(captured.hasLine("QR-paired phone phone-1 \u2713"));
    EXPECT_TRUE(captured.hasLine("paired device phone-1 (Work phone)"));
    const auto requests = web.received(std::string(pairPrefix) + code.pairingId);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().body, "");

    // Signed in as the same account, a second redemption replaces the token and the entry.
    clock.advance(60s);
    startAndRedeem([](Redemption& r) { r.phoneLabel = ""; });
    ASSERT_TRUE(waitForPhase(Phase::paired));
    EXPECT_EQ(coordinator->state(), State::of(Phase::paired, "iPhone"));
    EXPECT_EQ(trusted.entry("phone-1")->label, "");
    EXPECT_EQ(trusted.entry("phone-1")->pairedAt, entry->pairedAt + 60s);
    EXPECT_EQ(storedToken(), tokenFor("user-1"));

    onMain([&] { coordinator->reset(); });
    EXPECT_EQ(coordinator->state(), State::of(Phase::idle));
    EXPECT_EQ(coordinator->countdownText(), "0:00");
    EXPECT_FALSE(coordinator->payloadCode());
    EXPECT_FALSE(coordinator->qrImage());
}

TEST_F(QRPairingTest, RefusedRedemptionsChangeNothing) {
    PairSeal earlier;
    struct Case {
        std::function<void(Redemption&)> spoil;
        bool signedInElsewhere;
        std::string shown;
        std::string logged;
    };
    std::vector<Case> cases = {
        {[&](Redemption& r) { r.macEphemeralPubKey = testing::b64(earlier.publicKeyX963()); }, false, "ephemeral key mismatch", {}},
        {[](Redemption& r) { r.hostDeviceId = "mac-2"; }, false, "host id mismatch", {}},
        // Ids that would share the subjects of "ph_one" or "phone".
        {[](Redemption& r) { r.phoneDeviceId = "ph\tone"; }, false, TrustedDevices::unpairableDeviceIdText, {}},
        {[](Redemption& r) { r.phoneDeviceId = "ph one"; }, false, TrustedDevices::unpairableDeviceIdText, {}},
        {[](Redemption& r) { r.phoneDeviceId = " phone"; }, false, TrustedDevices::unpairableDeviceIdText, {}},
        {[](Redemption& r) { r.signedPairingId = "another-code"; }, false, "signature verification failed", {}},
        {[](Redemption& r) { r.signature = "not base64!"; }, false, "signature verification failed", {}},
        {{}, true, "this Mac is signed in to a different account", {}},
        {[](Redemption& r) { r.plaintext = ""; }, false, "malformed credential", {}},
        {[](Redemption& r) { r.plaintext = "\xff\xfe"; }, false, "malformed credential", {}},
        {[&](Redemption& r) { r.sealTo = earlier.publicKeyX963(); }, false, "Pairing failed", "sealed box could not be opened"},
        {[&](Redemption& r) { r.plaintext = tokenFor("user-1", "mac-2"); }, false, "Pairing failed",
         "device token is bound to mac-2, expected mac-1"},
    };
    // The pairing request's rule, id by id.
    for (const auto& id : testing::deviceIdCases())
        if (!id.pairable)
            cases.push_back({[id = id.id](Redemption& r) { r.phoneDeviceId = id; }, false, TrustedDevices::unpairableDeviceIdText, {}});
    for (const auto& c : cases) {
        captured.clear();
        if (c.signedInElsewhere) io.run(auth->adoptDeviceToken(tokenFor("user-2"), "user-2", "b@example.test", {}));
        const std::string before = storedToken();
        startAndRedeem(c.spoil);
        ASSERT_TRUE(waitForPhase(Phase::failed)) << c.shown;
        EXPECT_EQ(coordinator->state(), State::of(Phase::failed, c.shown));
        const auto lines = captured.lines("qr-pairing");
        ASSERT_EQ(lines.size(), 1u) << c.shown;
        EXPECT_EQ(lines[0], "QR redeem failed: " + (c.logged.empty() ? c.shown : c.logged));
        EXPECT_FALSE(trusted.entry("phone-1"));
        EXPECT_EQ(storedToken(), before);
        if (c.signedInElsewhere) io.run(auth->signOut());
        EXPECT_FALSE(auth->credentials()) << c.shown;
    }

    // A body that is not a redemption.
    onMain([&] { coordinator->start(); });
    {
        std::lock_guard lock(mutex);
        armed[shownCode().pairingId] = {200, R"({"uid":"user-1"})"};
    }
    ASSERT_TRUE(waitForPhase(Phase::failed));
    EXPECT_EQ(coordinator->state(), State::of(Phase::failed, "Pairing failed"));
}

TEST_F(QRPairingTest, CodesExpireByAnswerCountdownOrDeadline) {
    // Start while a code is shown keeps it; the web API's 410 ends it early.
    onMain([&] { coordinator->start(); });
    const auto first = shownCode();
    onMain([&] { coordinator->start(); });
    EXPECT_EQ(shownCode().pairingId, first.pairingId);
    {
        std::lock_guard lock(mutex);
        armed[first.pairingId] = {410, ""};
    }
    ASSERT_TRUE(waitForPhase(Phase::expired));
    EXPECT_GT(coordinator->secondsRemaining(), 0);

    // After expiry, start makes a new id and key.
    onMain([&] { coordinator->start(); });
    const auto second = shownCode();
    EXPECT_NE(second.pairingId, first.pairingId);
    EXPECT_NE(second.macEphemeralPubKey, first.macEphemeralPubKey);

    // The poll's wall-clock deadline passes while the web API answers 204.
    onMain([&] { clock.advance(121s); });
    ASSERT_TRUE(waitForPhase(Phase::expired));
    EXPECT_GT(coordinator->secondsRemaining(), 0);

    // The countdown reaching zero ends the code and its poll.
    onMain([&] { coordinator->reset(); });
    coordinator = make({2ms, 50ms});
    onMain([&] { coordinator->start(); });
    ASSERT_TRUE(waitForPhase(Phase::expired));
    EXPECT_EQ(coordinator->secondsRemaining(), 0);
    EXPECT_EQ(coordinator->countdownText(), "0:00");
}

TEST_F(QRPairingTest, OtherStatusesPauseWhile204RepeatsAtOnce) {
    // A pause far longer than the waits below: a 204 that paused would miss the first, a 500 that did not would not miss the second.
    coordinator = make({1000ms, 60s});
    std::vector<unsigned> answered;
    web.handle(std::string(pairPrefix) + "*", [&](const LocalHttpsServer::Request&) {
        std::lock_guard lock(mutex);
        const unsigned status = answered.empty() ? 204 : 500;
        answered.push_back(status);
        changes.notify_all();
        return LocalHttpsServer::Answer{status, ""};
    });
    const auto polls = [&] {
        std::lock_guard lock(mutex);
        return answered.size();
    };
    onMain([&] { coordinator->start(); });
    ASSERT_TRUE(waitFor([&] { return polls() >= 2; })) << "the 204 was not asked again at once";
    EXPECT_FALSE(waitFor([&] { return polls() >= 3; }, 1s)) << "the 500 was asked again without its pause";
}

TEST_F(QRPairingTest, StartWhileRedeemingChangesNothing) {
    std::optional<State> afterStart;
    onChange = [&] {
        if (coordinator->state().phase == Phase::redeeming && !afterStart) {
            coordinator->start();
            afterStart = coordinator->state();
        }
    };
    startAndRedeem();
    ASSERT_TRUE(waitForPhase(Phase::paired));
    onMain([&] { onChange = nullptr; });
    ASSERT_TRUE(afterStart);
    EXPECT_EQ(*afterStart, State::of(Phase::redeeming));
}

TEST_F(QRPairingTest, AnAddressThatIsNotHttpsFailsTheCode) {
    coordinator = make({1000ms, 50ms}, "http://127.0.0.1");
    onMain([&] { coordinator->start(); });
    ASSERT_TRUE(waitForPhase(Phase::failed));
    EXPECT_EQ(coordinator->state(), State::of(Phase::failed, "Bad pairing URL"));
}

}  // namespace
}  // namespace tamzil::identity
