#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/GenericPasswordSearch.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Tamzil_Host/Identity/WebApi.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Platform/SecretServiceSession.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace tamzil::identity {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpsServer;
constexpr double day = 86'400;

// The file keychain, with reads and writes that a test can make fail, and changes it can hold
// where they wait on the keychain, each until the test lets it go.
class ControlledKeychain final : public platform::Keychain {
public:
    explicit ControlledKeychain(std::filesystem::path file) : inner_(std::move(file), platform::HostKeychain::service) {}

    ReadResult read(std::string_view account) override {
        if (readStatus) return {std::nullopt, *readStatus};
        return inner_.read(account);
    }
    bool write(std::string_view account, std::string_view text) override {
        return !refuseWrites && !leaveWritesUnanswered && inner_.write(account, text);
    }
    bool remove(std::string_view account) override { return inner_.remove(account); }
    boost::asio::awaitable<ReadResult> readAwaiting(std::string account, std::chrono::milliseconds limit) override {
        ++reads;
        if (readStatus) co_return ReadResult{std::nullopt, *readStatus};
        auto reading = inner_.readAwaiting(std::move(account), limit);
        co_return co_await std::move(reading);
    }
    // A store left unanswered answers as its limit would.
    boost::asio::awaitable<ChangeResult> writeAwaiting(std::string account, std::string text,
                                                       std::chrono::milliseconds limit) override {
        ++writeTries;
        co_await awaitRelease();
        if (leaveWritesUnanswered) co_return ChangeResult{platform::KeychainStatus::unavailable, true};
        if (refuseWrites) co_return ChangeResult{platform::KeychainStatus::ioError, false};
        auto stored = inner_.writeAwaiting(std::move(account), std::move(text), limit);
        co_return co_await std::move(stored);
    }
    boost::asio::awaitable<ChangeResult> removeAwaiting(std::string account, std::chrono::milliseconds limit) override {
        co_await awaitRelease();
        auto removal = inner_.removeAwaiting(std::move(account), limit);
        co_return co_await std::move(removal);
    }

    // Lets every held change go on, on the executor where they wait.
    void release(boost::asio::io_context& context) {
        boost::asio::post(context, [this] {
            for (auto* held : held_) held->cancel();
            held_.clear();
        });
    }

    std::optional<int> readStatus;
    // The awaited reads asked of the keychain.
    std::atomic<int> reads = 0;
    bool refuseWrites = false;
    std::atomic<bool> leaveWritesUnanswered = false;
    std::atomic<int> writeTries = 0;
    // Changes that reach the keychain meanwhile wait for release.
    std::atomic<bool> holdChanges = false;
    std::atomic<int> changesHeld = 0;

private:
    boost::asio::awaitable<void> awaitRelease() {
        if (!holdChanges) co_return;
        boost::asio::steady_timer released(co_await boost::asio::this_coro::executor,
                                           boost::asio::steady_timer::time_point::max());
        held_.push_back(&released);
        ++changesHeld;
        boost::system::error_code woken;
        co_await released.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
    }

    platform::FileKeychain inner_;
    // On the executor of the changes only.
    std::vector<boost::asio::steady_timer*> held_;
};

class AuthServiceTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    testing::TestTokenIssuer issuer;
    LocalHttpsServer web;
    testing::IoThread io;
    std::shared_ptr<ControlledKeychain> keychain = std::make_shared<ControlledKeychain>(folder.path() / "keychain" / "secrets.json");
    std::atomic<int> started{0}, stopped{0};
    std::shared_ptr<AuthService> auth = makeService();

    // Time since boot as the daily check reads it; a test turns it forward as a suspend would.
    std::atomic<std::int64_t> uptimeNanoseconds{0};

    std::shared_ptr<AuthService> makeService(std::string baseAddress = {}) {
        AuthService::Dependencies dependencies{io.executor(),
                                               baseAddress.empty() ? web.url("") : baseAddress,
                                               {web.certificate()},
                                               keychain,
                                               DeviceToken(issuer.pem(), captured.log(), clock.function()),
                                               "mac-1",
                                               folder.path() / "credentials.json",
                                               captured.log(),
                                               clock.function(),
                                               {[this] { ++started; }, [this] { ++stopped; }, {}}};
        dependencies.uptime = [this] { return std::chrono::nanoseconds(uptimeNanoseconds.load()); };
        dependencies.uptimePollInterval = 10ms;
        return AuthService::create(std::move(dependencies));
    }
    double now() const { return static_cast<double>(clock.seconds()); }
    std::string tokenFor(const std::string& uid, double secondsLeft, const std::string& device = "mac-1") const {
        return issuer.token(uid, device, now() + secondsLeft, now() - 60);
    }
    std::string storedToken() { return keychain->read(platform::HostKeychain::deviceTokenAccount).text.value_or("none"); }
    void signIn(const std::string& token, const std::string& uid = "user-1") {
        io.run(auth->adoptDeviceToken(token, uid, "a@example.test", "Ada"));
    }
    void answerRotation(unsigned status, const std::string& body) { web.answer(rotationPath, {status, body}); }
    int rotations() const { return web.requests(rotationPath); }
    std::optional<std::string> currentToken(bool force) { return io.run(auth->currentToken(force)); }
    std::optional<testing::CapturedIdentityLog::Event> event(const std::string& message) const {
        for (const auto& e : captured.events())
            if (e.message == message) return e;
        return std::nullopt;
    }

    const std::string loginPath{WebApi::loginPath};
    const std::string rotationPath{WebApi::deviceTokenPath};
};

TEST_F(AuthServiceTest, LoginAdoptsTheTokenAndTheNextLaunchRestoresIt) {
    const std::string token = tokenFor("user-1", 30 * day);
    web.handle(loginPath, [&](const LocalHttpsServer::Request& request) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
        EXPECT_EQ(nlohmann::json::parse(request.body),
                  (nlohmann::json{{"email", " A@Example.test"}, {"password", "pw"}, {"deviceId", "mac-1"}}));
        return LocalHttpsServer::Answer{200, nlohmann::json{{"localId", "user-1"}, {"displayName", ""}, {"deviceToken", token}}.dump()};
    });
    io.run(auth->login(" A@Example.test", "pw"));

    ASSERT_EQ(auth->credentials(), (StoredCredentials{" A@Example.test", "user-1", "deviceToken"}));
    EXPECT_FALSE(auth->isWorking());
    EXPECT_FALSE(auth->lastError());
    EXPECT_EQ(storedToken(), token);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(captured.hasLine("adopted device token uid=user-1"));
    ASSERT_TRUE(event("device token adopted"));
    EXPECT_EQ(event("device token adopted")->metadata["expiresAt"].get<double>(), now() + 30 * day);
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "credentials.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The password is sent once and kept nowhere.
    std::ifstream file(folder.path() / "credentials.json");
    const auto saved = nlohmann::json::parse(file);
    EXPECT_EQ(saved, (nlohmann::json{{"accountName", " A@Example.test"}, {"uid", "user-1"}, {"authMethod", "deviceToken"}}));

    auto relaunched = makeService();
    io.run(relaunched->bootstrap());
    EXPECT_EQ(relaunched->credentials(), auth->credentials());
    EXPECT_EQ(started, 2);
}

TEST_F(AuthServiceTest, LoginFailuresOnlySetLastError) {
    const struct {
        unsigned status;
        std::string body;
        std::string lastError;
    } cases[] = {
        {200, R"({"localId":"user-1","email":"a@example.test"})", "Server did not return a device token \u2014 deploy the updated apps/web"},
        {500, "", "Login failed (500)"},
        {401, R"({"error":"Wrong e-mail or password"})", "Wrong e-mail or password"},
        {403, R"({"error":null})", "Login failed (403)"},
        {200, nlohmann::json{{"localId", "user-1"}, {"deviceToken", tokenFor("user-1", day, "mac-2")}}.dump(),
         "device token is bound to mac-2, expected mac-1"},
        {200, nlohmann::json{{"localId", "user-1"}, {"deviceToken", tokenFor("user-2", day)}}.dump(),
         "device token belongs to uid user-2, expected user-1"},
        {200, nlohmann::json{{"localId", "user-1"}, {"deviceToken", tokenFor("user-1", -61)}}.dump(), "device token is expired"},
        {200, R"({"deviceToken":"x"})", "the server's answer could not be read"},
    };
    for (const auto& c : cases) {
        web.answer(loginPath, {c.status, c.body});
        io.run(auth->login("a@example.test", "pw"));
        EXPECT_EQ(auth->lastError().value_or("none"), c.lastError) << c.body;
        EXPECT_FALSE(auth->credentials());
        EXPECT_FALSE(auth->isWorking());
    }
    EXPECT_EQ(storedToken(), "none");
    EXPECT_TRUE(captured.events().empty());

    // A web API that cannot be reached.
    auto unreachable = makeService("https://127.0.0.1:1");
    io.run(unreachable->login("a@example.test", "pw"));
    EXPECT_TRUE(unreachable->lastError());
    EXPECT_FALSE(unreachable->credentials());
}

// A keychain that refuses the token is a storage failure, not a malformed token.
TEST_F(AuthServiceTest, AKeychainThatCannotStoreTheTokenFailsTheAdoption) {
    keychain->refuseWrites = true;
    try {
        signIn(tokenFor("user-1", day));
        ADD_FAILURE() << "adopted";
    } catch (const AuthService::AuthError& error) {
        EXPECT_STREQ(error.what(), "the device token could not be stored in the keychain");
    }
    EXPECT_FALSE(auth->credentials());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "credentials.json"));
    EXPECT_EQ(started, 0);
}

TEST_F(AuthServiceTest, RotatesWithSixDaysLeftOrWhenForced) {
    const std::string fresh = tokenFor("user-1", 6 * day + 1);
    signIn(fresh);
    const double nextExpiry = now() + 30 * day;
    answerRotation(200, nlohmann::json{{"deviceToken", tokenFor("user-1", 30 * day)}}.dump());

    EXPECT_EQ(currentToken(false), fresh);
    EXPECT_EQ(rotations(), 0);

    clock.advance(1s);  // exactly six days left
    const auto rotated = currentToken(false);
    ASSERT_TRUE(rotated);
    EXPECT_NE(*rotated, fresh);
    EXPECT_EQ(storedToken(), *rotated);
    const auto request = web.received(rotationPath).at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + fresh);
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.body, R"({"deviceId":"mac-1"})");
    ASSERT_TRUE(event("device token rotated"));
    EXPECT_EQ(event("device token rotated")->metadata["expiresAt"].get<double>(), nextExpiry);

    EXPECT_TRUE(currentToken(true));
    EXPECT_EQ(rotations(), 2);
    EXPECT_EQ(web.received(rotationPath).at(1).headers.at("authorization"), "Bearer " + *rotated);
}

TEST_F(AuthServiceTest, ConcurrentCallersShareOneRotation) {
    signIn(tokenFor("user-1", day));
    const std::string next = tokenFor("user-1", 30 * day);
    answerRotation(200, nlohmann::json{{"deviceToken", next}}.dump());

    std::vector<std::future<std::optional<std::string>>> results;
    std::promise<void> spawned;
    boost::asio::post(io.context(), [&] {
        for (int i = 0; i < 3; ++i)
            results.push_back(boost::asio::co_spawn(io.context(), auth->currentToken(false), boost::asio::use_future));
        spawned.set_value();
    });
    spawned.get_future().wait();
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), next);
    }
    EXPECT_EQ(rotations(), 1);
}

TEST_F(AuthServiceTest, ARejectedRotationKeepsTheOldTokenUntilItExpires) {
    const std::string old = tokenFor("user-1", day);
    signIn(old);
    answerRotation(401, R"({"error":"device revoked"})");

    EXPECT_EQ(currentToken(false), old);
    const auto rejected = event("device token rotation rejected");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->level, "warning");
    EXPECT_EQ(rejected->metadata, (nlohmann::ordered_json{{"status", 401}, {"error", "device revoked"}}));
    EXPECT_EQ(storedToken(), old);
    EXPECT_TRUE(auth->credentials());

    clock.advance(std::chrono::seconds(static_cast<long>(day) + 59));
    EXPECT_EQ(currentToken(false), old);
    clock.advance(1s);
    EXPECT_EQ(currentToken(false), std::nullopt);
    EXPECT_TRUE(auth->credentials());  // a failed rotation never signs the host out
}

TEST_F(AuthServiceTest, RotationAnswersThatFailTheirChecks) {
    const std::string old = tokenFor("user-1", day);
    const struct {
        bool signedIn;
        std::string body;
        std::string error;
    } cases[] = {
        {true, nlohmann::json{{"deviceToken", tokenFor("user-1", 30 * day, "mac-2")}}.dump(), "device token is bound to mac-2, expected mac-1"},
        {true, nlohmann::json{{"deviceToken", tokenFor("user-2", 30 * day)}}.dump(), "device token belongs to uid user-2, expected user-1"},
        {true, R"({"token":"x"})", "the server's answer could not be read"},
        {false, nlohmann::json{{"deviceToken", tokenFor("user-1", 30 * day)}}.dump(), "missing stored credentials during device token rotation"},
    };
    for (const auto& c : cases) {
        captured.clear();
        signIn(old);
        if (!c.signedIn) auth = makeService();  // the token in the keychain, no account known
        answerRotation(200, c.body);
        EXPECT_EQ(currentToken(false), old) << c.error;
        const auto failed = event("device token rotation failed");
        ASSERT_TRUE(failed) << c.error;
        EXPECT_EQ(failed->metadata, (nlohmann::ordered_json{{"error", c.error}}));
        EXPECT_EQ(storedToken(), old);
    }
    EXPECT_EQ(rotations(), 4);
}

TEST_F(AuthServiceTest, ARotatedTokenTheKeychainRefusesIsStillReturned) {
    signIn(tokenFor("user-1", day));
    const std::string next = tokenFor("user-1", 30 * day);
    answerRotation(200, nlohmann::json{{"deviceToken", next}}.dump());
    keychain->refuseWrites = true;
    EXPECT_EQ(currentToken(false), next);
    EXPECT_TRUE(event("rotated token could not be persisted to Keychain"));
    EXPECT_NE(storedToken(), next);
}

// A store of the rotated token that the keychain leaves unanswered (a locked collection whose
// prompt nobody sees): the token is used from memory, with no second rotation, its store is tried
// again at its next use, the failure is said once, and the store lands once the keychain answers.
TEST_F(AuthServiceTest, ARotatedTokenWhoseStoreIsUnansweredIsUsedFromMemoryAndStoredAgainSaidOnce) {
    const std::string old = tokenFor("user-1", day);
    signIn(old);
    const std::string next = tokenFor("user-1", 30 * day);
    answerRotation(200, nlohmann::json{{"deviceToken", next}}.dump());
    keychain->leaveWritesUnanswered = true;
    EXPECT_EQ(currentToken(false), next);
    EXPECT_EQ(storedToken(), old);
    for (int use = 0; use < 2; ++use) {
        const int tries = keychain->writeTries;
        EXPECT_EQ(currentToken(false), next);
        EXPECT_TRUE(testing::eventually([&] { return keychain->writeTries > tries; })) << "no store tried at use " << use;
    }
    EXPECT_EQ(rotations(), 1);
    std::vector<testing::CapturedIdentityLog::Event> failures;
    for (const auto& e : captured.events())
        if (e.message == "rotated token could not be persisted to Keychain") failures.push_back(e);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].metadata, (nlohmann::ordered_json{{"status", platform::KeychainStatus::unavailable},
                                                            {"unansweredWithinMs", AuthService::keychainReadLimit.count()}}));

    keychain->leaveWritesUnanswered = false;
    EXPECT_EQ(currentToken(false), next);
    EXPECT_TRUE(testing::eventually([&] { return storedToken() == next; }));
    EXPECT_EQ(rotations(), 1);
}

TEST_F(AuthServiceTest, RestoreAtLaunch) {
    const StoredCredentials stored{"Ada", "user-1", "deviceToken"};
    auth->saveStoredCredentials(stored);

    // A keychain that cannot be read keeps the person signed in.
    keychain->readStatus = platform::KeychainStatus::unavailable;
    io.run(auth->bootstrap());
    EXPECT_EQ(auth->credentials(), stored);
    EXPECT_EQ(auth->lastError(), "Keychain unavailable (status -25291)");
    ASSERT_TRUE(event("Keychain read failed at bootstrap; keeping credentials"));
    EXPECT_EQ(event("Keychain read failed at bootstrap; keeping credentials")->metadata["status"], -25291);
    keychain->readStatus.reset();

    // No token: signed out, the file stays.
    auto missing = makeService();
    io.run(missing->bootstrap());
    EXPECT_FALSE(missing->credentials());
    EXPECT_TRUE(captured.hasLine("credentials present but no device token; treating as signed out"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "credentials.json"));

    // An expired token: token and file removed.
    keychain->write(platform::HostKeychain::deviceTokenAccount, tokenFor("user-1", -60));
    auto expired = makeService();
    io.run(expired->bootstrap());
    EXPECT_FALSE(expired->credentials());
    EXPECT_EQ(storedToken(), "none");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "credentials.json"));
    EXPECT_TRUE(captured.hasLine("device token expired; sign-in required"));
    EXPECT_TRUE(event("device token expired \u2014 re-pair to sign in"));
    EXPECT_EQ(stopped, 1);

    // Another sign-in method is not restored.
    keychain->write(platform::HostKeychain::deviceTokenAccount, tokenFor("user-1", day));
    auth->saveStoredCredentials({"Ada", "user-1", "password"});
    auto otherMethod = makeService();
    io.run(otherMethod->bootstrap());
    EXPECT_FALSE(otherMethod->credentials());
    EXPECT_EQ(started, 0);
}

TEST_F(AuthServiceTest, TheDailyCheckCountsTheDaysTheMachineSlept) {
    signIn(tokenFor("user-1", 3 * day));
    answerRotation(200, nlohmann::json{{"deviceToken", tokenFor("user-1", 30 * day)}}.dump());
    io.run(auth->bootstrap());
    // A day passes while the machine sleeps: the time since boot moves on, the monotonic clock does not.
    uptimeNanoseconds += std::chrono::nanoseconds(std::chrono::hours(24)).count();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (rotations() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rotations(), 1) << "the renewal check did not run after a day asleep";
}

TEST_F(AuthServiceTest, SignOutThenTheDailyCheckDoesNothing) {
    signIn(issuer.token("user-1", "mac-1", now() + day, 1'700'000'000.5));
    EXPECT_EQ(io.run(auth->currentTokenIssuedAtMs()), 1'700'000'000'500);
    io.run(auth->signOut());
    EXPECT_FALSE(auth->credentials());
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "credentials.json"));
    captured.clear();

    io.run(auth->rotationCheck());
    EXPECT_EQ(rotations(), 0);
    EXPECT_TRUE(captured.events().empty());
    EXPECT_TRUE(captured.lines().empty());
    EXPECT_EQ(io.run(auth->currentTokenIssuedAtMs()), std::nullopt);

    // A spell of failed reads is said once, by the read that met it first; a read answered
    // again (no token stored) ends the spell.
    keychain->readStatus = platform::KeychainStatus::ioError;
    EXPECT_EQ(io.run(auth->currentTokenIssuedAtMs()), std::nullopt);
    EXPECT_EQ(currentToken(false), std::nullopt);
    keychain->readStatus.reset();
    EXPECT_EQ(currentToken(false), std::nullopt);
    keychain->readStatus = platform::KeychainStatus::ioError;
    EXPECT_EQ(currentToken(false), std::nullopt);
    std::vector<std::string> said;
    for (const auto& e : captured.events()) said.push_back(e.message);
    EXPECT_EQ(said, (std::vector<std::string>{"Keychain read failed in currentTokenIssuedAtMs", "Keychain read failed in currentToken"}));
}

// The token read once at the restore, and the one a sign-in stored, serve every later connect
// from memory: the keychain is not read again, even while it has become unreadable.
TEST_F(AuthServiceTest, TheTokenOfTheSignInInUseIsReadOnceAndReconnectsNeverReadTheKeychain) {
    const std::string token = tokenFor("user-1", 30 * day);
    keychain->write(platform::HostKeychain::deviceTokenAccount, token);
    auth->saveStoredCredentials({"Ada", "user-1", "deviceToken"});
    io.run(auth->bootstrap());
    ASSERT_EQ(auth->credentials(), (StoredCredentials{"Ada", "user-1", "deviceToken"}));
    ASSERT_EQ(keychain->reads, 1);
    keychain->readStatus = platform::KeychainStatus::unavailable;
    for (int reconnect = 0; reconnect < 3; ++reconnect) EXPECT_EQ(currentToken(false), token);
    EXPECT_TRUE(io.run(auth->currentTokenIssuedAtMs()));
    EXPECT_EQ(keychain->reads, 1);

    const std::string next = tokenFor("user-2", 30 * day);
    signIn(next, "user-2");
    EXPECT_EQ(currentToken(false), next);
    EXPECT_EQ(keychain->reads, 1);
    EXPECT_FALSE(event("Keychain read failed in currentToken"));
}

// A sign-out and a sign-in asked while the keychain still works on the one asked first: the
// keychain and credentials.json end as the one asked last left them, whichever comes first.
TEST_F(AuthServiceTest, ASignInAndASignOutRacingEndAsTheOneAskedLast) {
    const struct {
        const char* name;
        bool signOutFirst;
    } cases[] = {{"sign-out, then sign-in", true}, {"sign-in, then sign-out", false}};
    for (const auto& c : cases) {
        signIn(tokenFor("user-1", day));
        const std::string next = tokenFor("user-2", 30 * day);
        const auto signOut = [&] { return boost::asio::co_spawn(io.context(), auth->signOut(), boost::asio::use_future); };
        const auto adopt = [&] {
            return boost::asio::co_spawn(io.context(), auth->adoptDeviceToken(next, "user-2", "b@example.test", "Bo"),
                                         boost::asio::use_future);
        };
        // The first one's change waits in the keychain; the second is asked meanwhile.
        keychain->holdChanges = true;
        const int held = keychain->changesHeld;
        const auto asked = auth->keychainStepsAsked();
        auto first = c.signOutFirst ? signOut() : adopt();
        ASSERT_TRUE(testing::eventually([&] { return keychain->changesHeld > held; })) << c.name;
        keychain->holdChanges = false;
        auto second = c.signOutFirst ? adopt() : signOut();
        ASSERT_TRUE(testing::eventually([&] { return auth->keychainStepsAsked() >= asked + 2; })) << c.name;
        keychain->release(io.context());
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << c.name;
        ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << c.name;
        first.get();
        second.get();

        if (c.signOutFirst) {
            EXPECT_EQ(storedToken(), next) << c.name;
            EXPECT_EQ(auth->credentials(), (StoredCredentials{"Bo", "user-2", "deviceToken"})) << c.name;
            EXPECT_EQ(auth->loadStoredCredentials(), auth->credentials()) << c.name;
        } else {
            EXPECT_EQ(storedToken(), "none") << c.name;
            EXPECT_FALSE(auth->credentials()) << c.name;
            EXPECT_FALSE(std::filesystem::exists(folder.path() / "credentials.json")) << c.name;
        }
        io.run(auth->signOut());
    }
}

// A renewal that the web API answers only after another sign-in was made: the renewed token of
// the former sign-in is neither stored over the new one nor used.
TEST_F(AuthServiceTest, ARotationThatEndsAfterAnotherSignInIsDropped) {
    signIn(tokenFor("user-1", day));
    std::promise<void> release;
    auto released = release.get_future().share();
    const std::string renewed = tokenFor("user-1", 30 * day);
    web.handle(rotationPath, [&, released](const LocalHttpsServer::Request&) {
        released.wait_for(30s);
        return LocalHttpsServer::Answer{200, nlohmann::json{{"deviceToken", renewed}}.dump()};
    });
    auto renewal = boost::asio::co_spawn(io.context(), auth->currentToken(false), boost::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return rotations() == 1; }));
    const std::string next = tokenFor("user-2", 20 * day);
    signIn(next, "user-2");
    release.set_value();
    ASSERT_EQ(renewal.wait_for(30s), std::future_status::ready);
    EXPECT_NE(renewal.get(), renewed);
    EXPECT_EQ(currentToken(false), next);
    EXPECT_EQ(storedToken(), next);
    EXPECT_FALSE(event("device token rotated"));
}

// A Secret Service that never answers (a keyring daemon that hangs), with a sign-in stored: the
// restore's read and the bus's later reads of the token each end at their limit, on a clock the
// test holds, as an unreadable keychain does (signed in, "Keychain unavailable", no token to
// connect with); the main executor answers other work while each waits; the silence is logged
// once. A fixture of its own, so a process of its own: GIO keeps the first session bus it used.
TEST(AuthServiceSilentKeychainTest, ReadsTheKeychainLeavesUnansweredEndAtTheirLimitAndAreSaidOnce) {
    testing::SecretServiceSession busOnly(false);
    testing::SilentSecretService silent(busOnly.busAddress());
    platform::TimerClock::Hold hold;
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    testing::TestTokenIssuer issuer;
    testing::IoThread io;
    AuthService::Dependencies dependencies{io.executor(),
                                           "https://127.0.0.1:9",
                                           {},
                                           std::make_shared<platform::SecretServiceKeychain>(platform::HostKeychain::service),
                                           DeviceToken(issuer.pem(), captured.log(), clock.function()),
                                           "mac-1",
                                           folder.path() / "credentials.json",
                                           captured.log(),
                                           clock.function(),
                                           {}};
    const auto auth = AuthService::create(std::move(dependencies));
    const StoredCredentials stored{"Ada", "user-1", "deviceToken"};
    auth->saveStoredCredentials(stored);

    const auto answersMeanwhile = [&](std::future<void>& pending) {
        std::promise<bool> answered;
        boost::asio::post(io.context(), [&] { answered.set_value(pending.wait_for(0s) != std::future_status::ready); });
        auto reply = answered.get_future();
        return reply.wait_for(30s) == std::future_status::ready && reply.get();
    };
    // Each read's limit passes only once its call waits on the service itself: a limit passed while
    // the call is still on its way there (the bus connection, the proxy) would end it elsewhere.
    std::size_t reads = 0;
    std::size_t callsBefore = silent.callsReceived();
    auto restored = boost::asio::co_spawn(io.context(), auth->bootstrap(), boost::asio::use_future);
    ASSERT_TRUE(hold.awaitWaits(platform::GenericPasswordSearch::limitTimerName, ++reads));
    ASSERT_TRUE(silent.awaitCalls(callsBefore + 1)) << "the restore's read never reached the service";
    EXPECT_TRUE(answersMeanwhile(restored)) << "the main executor waited for the keychain";
    ASSERT_TRUE(hold.awaitAndExpire(platform::GenericPasswordSearch::limitTimerName, reads));
    ASSERT_EQ(restored.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(auth->credentials(), stored);
    EXPECT_EQ(auth->lastError(), "Keychain unavailable (status -25291)");

    for (int connect = 0; connect < 2; ++connect) {
        callsBefore = silent.callsReceived();
        auto token = boost::asio::co_spawn(io.context(), auth->currentToken(false), boost::asio::use_future);
        ASSERT_TRUE(hold.awaitWaits(platform::GenericPasswordSearch::limitTimerName, ++reads));
        ASSERT_TRUE(silent.awaitCalls(callsBefore + 1)) << "read " << reads << " never reached the service";
        ASSERT_TRUE(hold.awaitAndExpire(platform::GenericPasswordSearch::limitTimerName, reads));
        ASSERT_EQ(token.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(token.get(), std::nullopt);
    }
    std::vector<testing::CapturedIdentityLog::Event> failures;
    for (const auto& event : captured.events())
        if (event.message.starts_with("Keychain read failed")) failures.push_back(event);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message, "Keychain read failed at bootstrap; keeping credentials");
    EXPECT_EQ(failures[0].metadata["status"], platform::KeychainStatus::unavailable);
    EXPECT_EQ(failures[0].metadata["unansweredWithinMs"], AuthService::keychainReadLimit.count());

    // The sign-in's store and the sign-out's removal wait on the service the same way: the main
    // executor answers meanwhile, the sign-in is refused at the limit, the sign-out stands.
    const double now = static_cast<double>(clock.seconds());
    callsBefore = silent.callsReceived();
    auto adopted = boost::asio::co_spawn(
        io.context(), auth->adoptDeviceToken(issuer.token("user-1", "mac-1", now + 86'400, now - 60), "user-1", {}, {}),
        boost::asio::use_future);
    ASSERT_TRUE(hold.awaitWaits(platform::GenericPasswordSearch::limitTimerName, ++reads));
    ASSERT_TRUE(silent.awaitCalls(callsBefore + 1)) << "the sign-in's store never reached the service";
    EXPECT_TRUE(answersMeanwhile(adopted)) << "the main executor waited for the sign-in's store";
    ASSERT_TRUE(hold.awaitAndExpire(platform::GenericPasswordSearch::limitTimerName, reads));
    ASSERT_EQ(adopted.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(adopted.get(), AuthService::AuthError);

    callsBefore = silent.callsReceived();
    auto signedOut = boost::asio::co_spawn(io.context(), auth->signOut(), boost::asio::use_future);
    ASSERT_TRUE(hold.awaitWaits(platform::GenericPasswordSearch::limitTimerName, ++reads));
    ASSERT_TRUE(silent.awaitCalls(callsBefore + 1)) << "the sign-out's removal never reached the service";
    EXPECT_TRUE(answersMeanwhile(signedOut)) << "the main executor waited for the sign-out's removal";
    EXPECT_FALSE(auth->credentials()) << "signed out before the removal ends";
    ASSERT_TRUE(hold.awaitAndExpire(platform::GenericPasswordSearch::limitTimerName, reads));
    ASSERT_EQ(signedOut.wait_for(30s), std::future_status::ready);
    signedOut.get();
    bool removalSaid = false;
    for (const auto& event : captured.events())
        if (event.message == "device token could not be removed from Keychain")
            removalSaid = event.metadata["unansweredWithinMs"] == AuthService::keychainReadLimit.count();
    EXPECT_TRUE(removalSaid);
}

// The session bus and its keyring go and come back at the same address, twice: the keychain is
// read again each time without a restart, and each spell of failed reads is said once. A fixture of its own, so a process of its own: GIO keeps the first session bus it used.
TEST(AuthServiceSessionBusReturnTest, ABusThatComesBackIsUsedAgainAndEachLossIsSaidOnce) {
    testing::PrivateDbusDaemon bus;
    testing::SecretServiceSession keyring(bus);
    // The reads that reach the keyring end by its answer, never by their limit.
    platform::TimerClock::Hold hold;
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    testing::TestTokenIssuer issuer;
    testing::IoThread io;
    AuthService::Dependencies dependencies{io.executor(),
                                           "https://127.0.0.1:9",
                                           {},
                                           std::make_shared<platform::SecretServiceKeychain>(platform::HostKeychain::service),
                                           DeviceToken(issuer.pem(), captured.log(), clock.function()),
                                           "mac-1",
                                           folder.path() / "credentials.json",
                                           captured.log(),
                                           clock.function(),
                                           {}};
    const auto auth = AuthService::create(std::move(dependencies));
    const auto currentToken = [&] { return io.run(auth->currentToken(false)); };
    const auto goAway = [&] {
        keyring.stopKeyring();
        bus.stop();
    };
    const auto comeBack = [&] {
        bus.start();
        keyring.startKeyring();
    };
    const double now = static_cast<double>(clock.seconds());
    const std::string token = issuer.token("user-1", "mac-1", now + 30 * 86'400, now - 60);

    goAway();
    for (int connect = 0; connect < 3; ++connect) EXPECT_EQ(currentToken(), std::nullopt);
    comeBack();
    keyring.store(platform::HostKeychain::service, platform::HostKeychain::deviceTokenAccount, token);
    EXPECT_EQ(currentToken(), token) << "the bus that came back was not used";

    io.run(auth->signOut());
    goAway();
    for (int connect = 0; connect < 2; ++connect) EXPECT_EQ(currentToken(), std::nullopt);
    comeBack();
    EXPECT_EQ(currentToken(), std::nullopt);
    std::size_t said = 0;
    for (const auto& event : captured.events())
        if (event.message == "Keychain read failed in currentToken") ++said;
    EXPECT_EQ(said, 2u) << "five failed reads in two spells";
}

}  // namespace
}  // namespace tamzil::identity
