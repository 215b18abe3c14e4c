#pragma once

#include "Platform/Files/DiskWriteLane.hpp"
#include "Platform/Http/HttpsClient.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Tamzil_Host/Identity/DeviceToken.hpp"
#include "Tamzil_Host/Identity/IdentityLog.hpp"
#include "Tamzil_Host/Identity/KeychainLane.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamzil::identity {

// The account facts of the signed-in user, kept in credentials.json.
struct StoredCredentials {
    std::string accountName;
    std::string uid;
    std::string authMethod = "deviceToken";

    friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

// Holds the host's sign-in with the maker's web API: the device token in the
// keychain, the account facts in credentials.json, the restore at launch, the
// current token for every consumer and its renewal before it runs out.
//
// Every operation runs on the main executor, which must be serial (a strand or
// a one-thread context); the awaitable ones hop there themselves. None of them waits on
// the keychain or the disk there: the keychain's reads and changes are awaited one at a
// time in the order asked (`KeychainLane`), and credentials.json is read and written on a
// lane of its own. The token of the sign-in in use is kept in memory once read or stored,
// so a reconnect never waits on the keychain. The published fields may be read from any thread.
class AuthService : public std::enable_shared_from_this<AuthService> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // A local failure with one message, also its user-facing description.
    class AuthError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // What the rest of the host does when the sign-in starts or ends: the
    // preview gateway stream and the push token's hand-off to the bus session.
    struct SignInEvents {
        std::function<void()> started;
        std::function<void()> stopped;
        // Any of credentials, isWorking or lastError changed.
        std::function<void()> changed;
    };

    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        std::string webApiBaseAddress;
        platform::HttpsClient::Trust webApiTrust;
        std::shared_ptr<platform::Keychain> keychain;
        DeviceToken verifier;
        std::string hostDeviceId;
        std::filesystem::path credentialsFile;
        IdentityLog log;
        Clock clock;
        SignInEvents events;
        // Time that goes on while the machine sleeps (BootClock when unset): the daily
        // renewal check counts its day on it, read every uptimePollInterval.
        std::function<std::chrono::nanoseconds()> uptime{};
        std::chrono::milliseconds uptimePollInterval{60'000};
    };

    static constexpr const char* category = "auth";
    static constexpr std::chrono::seconds requestTimeout{20};
    static constexpr std::chrono::seconds rotationCheckInterval{86'400};
    // A token with more left than this is used as it is.
    static constexpr double rotationThresholdSeconds = 518'400;
    static constexpr double expiryLeewaySeconds = 60;
    // How long a read of the device token waits for the keychain; a Secret Service that leaves it
    // unanswered counts as an unreadable keychain (status unavailable); a spell of failed reads is said once.
    static constexpr std::chrono::milliseconds keychainReadLimit{5'000};
    // How long a read or change of credentials.json is awaited, on a `Timer` of this name.
    static constexpr std::chrono::milliseconds credentialsFileLimit{5'000};
    static constexpr const char* credentialsFileTimerName = "credentials file";

    static std::shared_ptr<AuthService> create(Dependencies dependencies);
    ~AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    // Published fields.
    std::optional<StoredCredentials> credentials() const;
    bool isWorking() const;
    std::optional<std::string> lastError() const;

    // Restores the sign-in at launch, its keychain read awaited, and starts the daily renewal check.
    boost::asio::awaitable<void> bootstrap();
    // Never throws; the outcome shows in credentials or lastError.
    boost::asio::awaitable<void> login(std::string email, std::string password);
    // Makes a device token received for this host the current sign-in, once the keychain has
    // stored it (in the lane's turn, after the changes asked before). Throws DeviceTokenError, or AuthError when the keychain cannot store it. A
    // sign-in or sign-out asked while its store was under way is the one that stands.
    boost::asio::awaitable<void> adoptDeviceToken(std::string token, std::string uid, std::optional<std::string> email,
                                                  std::optional<std::string> displayName);
    // The device token to use now, renewed first when fewer than 6 days are left
    // or when force is set; nullopt without a usable token.
    boost::asio::awaitable<std::optional<std::string>> currentToken(bool force);
    boost::asio::awaitable<std::optional<std::int64_t>> currentTokenIssuedAtMs();
    // Signed out at once; the token's removal and credentials.json's follow in their turn.
    boost::asio::awaitable<void> signOut();

    // Blocking, for a thread that may wait on the disk (the awaited paths use them on their
    // lane). File errors are ignored.
    void saveStoredCredentials(const StoredCredentials& stored);
    void deleteStoredCredentials();
    std::optional<StoredCredentials> loadStoredCredentials() const;

    // One firing of the daily renewal check.
    boost::asio::awaitable<void> rotationCheck();
    // The keychain steps asked so far (reads, stores, removals), from any thread.
    std::uint64_t keychainStepsAsked() const { return keychainLane_.asked(); }

private:
    struct Rotation;
    using ReadResult = platform::Keychain::ReadResult;
    using ChangeResult = platform::Keychain::ChangeResult;

    explicit AuthService(Dependencies dependencies);

    static boost::asio::awaitable<void> loginOnMain(std::shared_ptr<AuthService> self, std::string email, std::string password);
    static boost::asio::awaitable<std::optional<std::string>> currentTokenOnMain(std::shared_ptr<AuthService> self, bool force);
    static boost::asio::awaitable<void> bootstrapOnMain(std::shared_ptr<AuthService> self);
    static boost::asio::awaitable<std::optional<std::int64_t>> issuedAtOnMain(std::shared_ptr<AuthService> self);
    static boost::asio::awaitable<void> adoptOnMain(std::shared_ptr<AuthService> self, std::string token, std::string uid,
                                                    std::optional<std::string> email, std::optional<std::string> displayName);
    static boost::asio::awaitable<void> signOutOnMain(std::shared_ptr<AuthService> self);
    static boost::asio::awaitable<void> runRotation(std::shared_ptr<AuthService> self, std::shared_ptr<Rotation> rotation,
                                                    std::string token, std::optional<std::string> uid, std::uint64_t epoch);
    // The steps of the keychain lane: a read, a store (with credentials.json after it when
    // given), and the removal of the token and of credentials.json.
    static boost::asio::awaitable<void> readStep(std::shared_ptr<AuthService> self, std::shared_ptr<ReadResult> read);
    static boost::asio::awaitable<void> storeStep(std::shared_ptr<AuthService> self, std::string token,
                                                  std::optional<StoredCredentials> stored, std::shared_ptr<ChangeResult> result);
    static boost::asio::awaitable<void> rotatedStoreStep(std::shared_ptr<AuthService> self, std::string token,
                                                         std::uint64_t epoch, std::shared_ptr<ChangeResult> result);
    static boost::asio::awaitable<void> removalStep(std::shared_ptr<AuthService> self);
    // Stores the rotated token held in memory; on the main executor, one store at a time.
    static boost::asio::awaitable<void> storeRotatedToken(std::shared_ptr<AuthService> self);
    static boost::asio::awaitable<void> runRotationTimer(std::weak_ptr<AuthService> weak,
                                                         std::shared_ptr<boost::asio::steady_timer> timer,
                                                         std::chrono::nanoseconds due);

    boost::asio::awaitable<void> performLogin(std::string email, std::string password);
    boost::asio::awaitable<std::optional<std::string>> rotate(std::string token);
    boost::asio::awaitable<std::optional<std::string>> rotationRequest(std::string token, std::optional<std::string> uid);
    boost::asio::awaitable<void> restore();
    // credentials.json on its lane, awaited within credentialsFileLimit: nullopt when the read
    // did not end in time (logged), else what the file holds.
    boost::asio::awaitable<std::optional<std::optional<StoredCredentials>>> awaitStoredCredentials();
    // True when the work ended within credentialsFileLimit; work not begun by then never runs.
    boost::asio::awaitable<bool> onCredentialsLane(std::function<void()> work);
    // The token and credentials.json removed in the keychain lane's turn; awaited.
    boost::asio::awaitable<void> removeSignIn();
    // The device token, awaited on the main executor without holding its thread.
    boost::asio::awaitable<platform::Keychain::ReadResult> readToken();
    // Whether a failed read is to be logged: the first of a spell of failures (answered with an
    // error or left unanswered), which a read answered again (a token, or none stored) ends.
    bool sayFailedRead(const platform::Keychain::ReadResult& read);
    static nlohmann::ordered_json failedReadDetails(const platform::Keychain::ReadResult& read);

    platform::HttpsRequest post(std::string_view path, std::string body) const;
    void setCredentials(std::optional<StoredCredentials> stored);
    void setWorking(bool working);
    void setLastError(std::optional<std::string> error);
    void notifyChanged() const;
    std::chrono::system_clock::time_point now() const;
    std::chrono::nanoseconds uptime() const;

    Dependencies deps_;
    platform::HttpsClient web_;
    KeychainLane keychainLane_;
    platform::DiskWriteLane credentialsLane_;
    mutable std::mutex mutex_;
    std::optional<StoredCredentials> credentials_;
    bool isWorking_ = false;
    std::optional<std::string> lastError_;
    std::shared_ptr<Rotation> inFlight_;
    std::shared_ptr<boost::asio::steady_timer> rotationTimer_;
    // Main executor only: the sign-ins and sign-outs asked, so a sign-in whose store ends after
    // a later one was asked leaves the later one standing; and the sign-in in use, counted up
    // when a sign-in's token is stored or a sign-out is asked, so a rotation of a sign-in that
    // has ended since is dropped, its token neither used nor stored.
    std::uint64_t signInsAsked_ = 0;
    std::uint64_t signInEpoch_ = 0;
    // Main executor only: a failed read has been said, and no read has been answered since.
    bool lossSaid_ = false;
    // Main executor only: the token of the sign-in in use as last read or stored; none after a
    // sign-out, and none until a read has found it.
    std::optional<std::string> heldToken_;
    // Main executor only: a rotated token the keychain has not stored yet (its store failed or
    // kept silent), used in place of the keychain's; whether a store of it is under way, and
    // whether its failure has been said.
    std::optional<std::string> unstoredToken_;
    bool storingToken_ = false;
    bool unstoredSaid_ = false;
    // The sign-in the unstored token was renewed for.
    std::uint64_t unstoredEpoch_ = 0;
};

}  // namespace tamzil::identity
