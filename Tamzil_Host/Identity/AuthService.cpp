// AuthService: the sign-in, its restore and its renewal, with the keychain and credentials.json awaited off the main executor.
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/DiskWriteWait.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/SystemFacts/BootClock.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Tamzil_Host/Identity/WebApi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace tamzil::identity {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* account = platform::HostKeychain::deviceTokenAccount;

// The answer of the web API could not be read as the expected message.
class DecodingError : public std::runtime_error {
public:
    DecodingError() : std::runtime_error("the server's answer could not be read") {}
};

json parseObject(const std::string& body) {
    auto value = platform::BoundedJson::parse(body).value_or(json(json::value_t::discarded));
    if (value.is_discarded() || !value.is_object()) throw DecodingError();
    return value;
}

std::string requiredText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw DecodingError();
    return it->get<std::string>();
}

// Absent and null read as none; another type fails the decoding.
std::optional<std::string> optionalText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodingError();
    return it->get<std::string>();
}

// The "error" text of a refused call, when its body reads as one.
std::optional<std::string> errorText(const std::string& body) {
    try {
        return optionalText(parseObject(body), "error");
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

void writeCredentialsFile(const std::filesystem::path& file, const StoredCredentials& stored) {
    const json object = {{"accountName", stored.accountName}, {"uid", stored.uid}, {"authMethod", stored.authMethod}};
    try {
        platform::AtomicFile::createDirectories(file.parent_path());
        platform::AtomicFile::write(file, object.dump(), 0600);
    } catch (const std::exception&) {
        // The file only speeds up the next launch; the sign-in stands without it.
    }
}

void removeCredentialsFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

std::optional<StoredCredentials> readCredentialsFile(const std::filesystem::path& file) {
    // Bounded, and a FIFO in its place is refused rather than waited on.
    std::string bytes;
    try {
        bytes = platform::WorkspaceFileReader::read(file.string(), platform::WorkspaceFileReader::manifestLimit).bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    try {
        const json object = parseObject(bytes);
        return StoredCredentials{requiredText(object, "accountName"), requiredText(object, "uid"),
                                 requiredText(object, "authMethod")};
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

nlohmann::ordered_json changeFailureDetails(const platform::Keychain::ChangeResult& change) {
    nlohmann::ordered_json details = {{"status", change.status}};
    if (change.unanswered) details["unansweredWithinMs"] = AuthService::keychainReadLimit.count();
    return details;
}

}  // namespace

struct AuthService::Rotation {
    explicit Rotation(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    // Cancelled when the result is set, which wakes every waiting caller.
    asio::steady_timer done;
    std::optional<std::optional<std::string>> result;
};

std::shared_ptr<AuthService> AuthService::create(Dependencies dependencies) {
    return std::shared_ptr<AuthService>(new AuthService(std::move(dependencies)));
}

AuthService::AuthService(Dependencies dependencies)
    : deps_(std::move(dependencies)), web_(deps_.mainExecutor, deps_.webApiTrust), keychainLane_(deps_.mainExecutor) {}

AuthService::~AuthService() {
    if (rotationTimer_) rotationTimer_->cancel();
}

std::optional<StoredCredentials> AuthService::credentials() const {
    std::lock_guard lock(mutex_);
    return credentials_;
}

bool AuthService::isWorking() const {
    std::lock_guard lock(mutex_);
    return isWorking_;
}

std::optional<std::string> AuthService::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void AuthService::setCredentials(std::optional<StoredCredentials> stored) {
    {
        std::lock_guard lock(mutex_);
        credentials_ = std::move(stored);
    }
    notifyChanged();
}

void AuthService::setWorking(bool working) {
    {
        std::lock_guard lock(mutex_);
        isWorking_ = working;
    }
    notifyChanged();
}

void AuthService::setLastError(std::optional<std::string> error) {
    {
        std::lock_guard lock(mutex_);
        lastError_ = std::move(error);
    }
    notifyChanged();
}

void AuthService::notifyChanged() const {
    if (deps_.events.changed) deps_.events.changed();
}

std::chrono::system_clock::time_point AuthService::now() const {
    return deps_.clock ? deps_.clock() : std::chrono::system_clock::now();
}

std::chrono::nanoseconds AuthService::uptime() const {
    return deps_.uptime ? deps_.uptime() : platform::BootClock::now().time_since_epoch();
}

// MARK: credentials.json

void AuthService::saveStoredCredentials(const StoredCredentials& stored) { writeCredentialsFile(deps_.credentialsFile, stored); }

void AuthService::deleteStoredCredentials() { removeCredentialsFile(deps_.credentialsFile); }

std::optional<StoredCredentials> AuthService::loadStoredCredentials() const { return readCredentialsFile(deps_.credentialsFile); }

asio::awaitable<bool> AuthService::onCredentialsLane(std::function<void()> work) {
    platform::DiskWriteWait wait;
    const auto ticket = credentialsLane_.post(std::move(work), wait.report());
    if (co_await wait.within(credentialsFileLimit, credentialsFileTimerName)) co_return true;
    ticket->withdraw();
    co_return false;
}

asio::awaitable<std::optional<std::optional<StoredCredentials>>> AuthService::awaitStoredCredentials() {
    // Written on the lane before its report, read here only after it.
    auto loaded = std::make_shared<std::optional<StoredCredentials>>();
    auto reading = onCredentialsLane([file = deps_.credentialsFile, loaded] { *loaded = readCredentialsFile(file); });
    const bool read = co_await std::move(reading);
    co_await asio::dispatch(deps_.mainExecutor, asio::use_awaitable);
    if (read) co_return std::optional(*loaded);
    deps_.log.log("error", category, "credentials file not read in time; treating as signed out",
                  {{"unansweredWithinMs", credentialsFileLimit.count()}});
    co_return std::nullopt;
}

// MARK: restore at launch

asio::awaitable<void> AuthService::bootstrap() {
    co_await bus::runOn(deps_.mainExecutor, bootstrapOnMain(shared_from_this()));
}

asio::awaitable<void> AuthService::bootstrapOnMain(std::shared_ptr<AuthService> self) {
    co_await self->restore();
    self->rotationTimer_ = std::make_shared<asio::steady_timer>(self->deps_.mainExecutor);
    asio::co_spawn(self->deps_.mainExecutor,
                   runRotationTimer(self->weak_from_this(), self->rotationTimer_, self->uptime() + rotationCheckInterval),
                   asio::detached);
}

asio::awaitable<platform::Keychain::ReadResult> AuthService::readToken() {
    // A rotated token the keychain has not stored yet is the one in use; the keychain's is spent.
    if (unstoredToken_) {
        // Taken first: the store may begin, and end, within the spawn.
        platform::Keychain::ReadResult held{unstoredToken_, platform::KeychainStatus::success};
        if (!storingToken_) asio::co_spawn(deps_.mainExecutor, storeRotatedToken(shared_from_this()), asio::detached);
        co_return held;
    }
    // The token of the sign-in in use, once read or stored: a reconnect never waits on the keychain.
    if (heldToken_) co_return platform::Keychain::ReadResult{heldToken_, platform::KeychainStatus::success};
    // After the changes asked before it: a read after a sign-out finds no token.
    auto read = std::make_shared<ReadResult>();
    auto self = shared_from_this();
    const std::uint64_t epoch = signInEpoch_;
    auto reading = keychainLane_.run([self, read] { return readStep(self, read); });
    co_await std::move(reading);
    // An answered read ends the keychain's spell of failures; a token read for the sign-in still in use is kept.
    if (read->text || read->status == platform::KeychainStatus::itemNotFound) lossSaid_ = false;
    if (read->text && epoch == signInEpoch_ && !unstoredToken_) heldToken_ = read->text;
    co_return *read;
}

asio::awaitable<void> AuthService::readStep(std::shared_ptr<AuthService> self, std::shared_ptr<ReadResult> read) {
    auto reading = self->deps_.keychain->readAwaiting(account, keychainReadLimit);
    *read = co_await std::move(reading);
    // The keychain's answer resumes this coroutine on the main executor; the check keeps it so.
    co_await asio::dispatch(self->deps_.mainExecutor, asio::use_awaitable);
}

asio::awaitable<void> AuthService::storeStep(std::shared_ptr<AuthService> self, std::string token,
                                             std::optional<StoredCredentials> stored, std::shared_ptr<ChangeResult> result) {
    auto writing = self->deps_.keychain->writeAwaiting(account, std::move(token), keychainReadLimit);
    *result = co_await std::move(writing);
    co_await asio::dispatch(self->deps_.mainExecutor, asio::use_awaitable);
    if (!stored || !result->done()) co_return;
    // The keychain holds the new sign-in's token from here on: a rotation of the former one, or
    // its rotated token still to store, is spent.
    ++self->signInEpoch_;
    self->unstoredToken_.reset();
    // Not waited for past its limit: the file only speeds up the next launch.
    auto saving = self->onCredentialsLane([file = self->deps_.credentialsFile, credentials = *stored] {
        writeCredentialsFile(file, credentials);
    });
    co_await std::move(saving);
}

// A rotated token belongs to the sign-in it was renewed for: once another sign-in's token is
// stored or a sign-out asked, its store is not made, so it never lands over the newer one.
asio::awaitable<void> AuthService::rotatedStoreStep(std::shared_ptr<AuthService> self, std::string token, std::uint64_t epoch,
                                                    std::shared_ptr<ChangeResult> result) {
    if (epoch != self->signInEpoch_) {
        *result = ChangeResult{platform::KeychainStatus::unavailable, false};
        co_return;
    }
    auto storing = storeStep(std::move(self), std::move(token), std::nullopt, result);
    co_await std::move(storing);
}

asio::awaitable<void> AuthService::removalStep(std::shared_ptr<AuthService> self) {
    auto removing = self->deps_.keychain->removeAwaiting(account, keychainReadLimit);
    const ChangeResult removed = co_await std::move(removing);
    co_await asio::dispatch(self->deps_.mainExecutor, asio::use_awaitable);
    if (!removed.done())
        self->deps_.log.log("error", category, "device token could not be removed from Keychain", changeFailureDetails(removed));
    auto deleting = self->onCredentialsLane([file = self->deps_.credentialsFile] { removeCredentialsFile(file); });
    co_await std::move(deleting);
}

asio::awaitable<void> AuthService::removeSignIn() {
    auto self = shared_from_this();
    auto removal = keychainLane_.run([self] { return removalStep(self); });
    co_await std::move(removal);
}

bool AuthService::sayFailedRead(const platform::Keychain::ReadResult&) {
    if (lossSaid_) return false;
    lossSaid_ = true;
    return true;
}

nlohmann::ordered_json AuthService::failedReadDetails(const platform::Keychain::ReadResult& read) {
    nlohmann::ordered_json details = {{"status", read.status}};
    if (read.unanswered) details["unansweredWithinMs"] = keychainReadLimit.count();
    return details;
}

asio::awaitable<void> AuthService::restore() {
    auto loading = awaitStoredCredentials();
    const auto loaded = co_await std::move(loading);
    if (!loaded) co_return;
    const auto& stored = *loaded;
    if (!stored || stored->authMethod != "deviceToken") co_return;
    const auto read = co_await readToken();
    if (read.text) {
        if (DeviceToken::isExpired(*read.text, expiryLeewaySeconds, now())) {
            deps_.log.system(category, IdentityLog::Type::error, "device token expired; sign-in required");
            deps_.log.log("warning", category, "device token expired \u2014 re-pair to sign in");
            ++signInsAsked_;
            ++signInEpoch_;
            heldToken_.reset();
            auto removal = removeSignIn();
            co_await std::move(removal);
            setCredentials(std::nullopt);
            if (deps_.events.stopped) deps_.events.stopped();
            co_return;
        }
        setCredentials(stored);
        if (deps_.events.started) deps_.events.started();
        co_return;
    }
    if (read.status == platform::KeychainStatus::itemNotFound) {
        deps_.log.system(category, IdentityLog::Type::error, "credentials present but no device token; treating as signed out");
        setCredentials(std::nullopt);
        co_return;
    }
    // An unreachable keychain is no reason to sign the person out.
    if (sayFailedRead(read))
        deps_.log.log("error", category, "Keychain read failed at bootstrap; keeping credentials", failedReadDetails(read));
    setCredentials(stored);
    setLastError("Keychain unavailable (status " + std::to_string(read.status) + ")");
}

// A monotonic timer stands still while the machine sleeps, so a day on it can take many
// days of a laptop's life; the loop wakes now and then to read the uptime instead.
asio::awaitable<void> AuthService::runRotationTimer(std::weak_ptr<AuthService> weak, std::shared_ptr<asio::steady_timer> timer,
                                                    std::chrono::nanoseconds due) {
    while (true) {
        std::chrono::milliseconds poll{0};
        if (const auto self = weak.lock()) poll = self->deps_.uptimePollInterval;
        else co_return;
        timer->expires_after(poll);
        boost::system::error_code error;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        const auto self = weak.lock();
        if (!self) co_return;
        const auto now = self->uptime();
        if (now < due) continue;
        due = now + rotationCheckInterval;
        co_await self->rotationCheck();
    }
}

asio::awaitable<void> AuthService::rotationCheck() {
    co_await currentToken(false);
}

// MARK: sign-in

platform::HttpsRequest AuthService::post(std::string_view path, std::string body) const {
    platform::HttpsRequest request;
    request.method = "POST";
    request.url = WebApi::url(deps_.webApiBaseAddress, path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = requestTimeout;
    return request;
}

asio::awaitable<void> AuthService::login(std::string email, std::string password) {
    co_await bus::runOn(deps_.mainExecutor, loginOnMain(shared_from_this(), std::move(email), std::move(password)));
}

asio::awaitable<void> AuthService::loginOnMain(std::shared_ptr<AuthService> self, std::string email, std::string password) {
    co_await self->performLogin(std::move(email), std::move(password));
}

asio::awaitable<void> AuthService::performLogin(std::string email, std::string password) {
    setWorking(true);
    setLastError(std::nullopt);
    std::optional<std::string> failure;
    try {
        const std::string body = json{{"email", email}, {"password", password}, {"deviceId", deps_.hostDeviceId}}.dump();
        platform::HttpsRequest request = post(WebApi::loginPath, body);
        const platform::HttpsResponse response = co_await web_.send(std::move(request));
        if (response.status == 200) {
            const json object = parseObject(response.body);
            const std::string localId = requiredText(object, "localId");
            const auto responseEmail = optionalText(object, "email");
            const auto displayName = optionalText(object, "displayName");
            const auto deviceToken = optionalText(object, "deviceToken");
            if (!deviceToken) throw AuthError("Server did not return a device token \u2014 deploy the updated apps/web");
            auto adopting = adoptOnMain(shared_from_this(), *deviceToken, localId, responseEmail.value_or(email), displayName);
            co_await std::move(adopting);
        } else {
            const auto text = errorText(response.body);
            if (text) throw AuthError(*text);
            throw AuthError("Login failed (" + std::to_string(response.status) + ")");
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) setLastError(failure);
    setWorking(false);
}

asio::awaitable<void> AuthService::adoptDeviceToken(std::string token, std::string uid, std::optional<std::string> email,
                                                   std::optional<std::string> displayName) {
    auto adopting = adoptOnMain(shared_from_this(), std::move(token), std::move(uid), std::move(email), std::move(displayName));
    co_await bus::runOn(deps_.mainExecutor, std::move(adopting));
}

asio::awaitable<void> AuthService::adoptOnMain(std::shared_ptr<AuthService> self, std::string token, std::string uid,
                                               std::optional<std::string> email, std::optional<std::string> displayName) {
    const DeviceTokenClaims claims = self->deps_.verifier.verify(token);
    if (claims.did != self->deps_.hostDeviceId) throw DeviceTokenError::wrongDevice(self->deps_.hostDeviceId, claims.did);
    if (claims.sub != uid) throw DeviceTokenError::wrongUser(uid, claims.sub);
    const std::uint64_t asked = ++self->signInsAsked_;
    const std::string accountName = displayName && !displayName->empty() ? *displayName : email.value_or("");
    const StoredCredentials stored{accountName, uid, "deviceToken"};
    auto result = std::make_shared<ChangeResult>();
    auto storing = self->keychainLane_.run([self, token, stored, result] { return storeStep(self, token, stored, result); });
    co_await std::move(storing);
    if (!result->done()) throw AuthError("the device token could not be stored in the keychain");
    // A sign-in or sign-out asked meanwhile stands: its change follows this one in the lane.
    if (asked != self->signInsAsked_) co_return;
    self->heldToken_ = token;
    self->setCredentials(stored);
    self->setLastError(std::nullopt);
    self->deps_.log.system(category, IdentityLog::Type::info, "adopted device token uid=" + uid);
    self->deps_.log.log("info", category, "device token adopted", {{"uid", uid}, {"expiresAt", claims.exp}});
    if (self->deps_.events.started) self->deps_.events.started();
}

asio::awaitable<void> AuthService::signOut() {
    co_await bus::runOn(deps_.mainExecutor, signOutOnMain(shared_from_this()));
}

asio::awaitable<void> AuthService::signOutOnMain(std::shared_ptr<AuthService> self) {
    ++self->signInsAsked_;
    ++self->signInEpoch_;
    self->unstoredToken_.reset();
    self->heldToken_.reset();
    self->setCredentials(std::nullopt);
    if (self->deps_.events.stopped) self->deps_.events.stopped();
    auto removal = self->removeSignIn();
    co_await std::move(removal);
}

// MARK: current token and rotation

asio::awaitable<std::optional<std::string>> AuthService::currentToken(bool force) {
    co_return co_await bus::runOn(deps_.mainExecutor, currentTokenOnMain(shared_from_this(), force));
}

asio::awaitable<std::optional<std::string>> AuthService::currentTokenOnMain(std::shared_ptr<AuthService> self, bool force) {
    const auto read = co_await self->readToken();
    if (!read.text) {
        if (read.status != platform::KeychainStatus::itemNotFound && self->sayFailedRead(read))
            self->deps_.log.log("error", category, "Keychain read failed in currentToken", failedReadDetails(read));
        co_return std::nullopt;
    }
    const std::string token = *read.text;
    const auto claims = DeviceToken::decodeClaims(token);
    const double nowSeconds = std::chrono::duration<double>(self->now().time_since_epoch()).count();
    const double remaining = claims ? claims->exp - nowSeconds : -std::numeric_limits<double>::infinity();
    if (!force && remaining > rotationThresholdSeconds) co_return token;

    auto rotated = co_await self->rotate(token);
    if (rotated) co_return rotated;
    if (DeviceToken::isExpired(token, expiryLeewaySeconds, self->now())) co_return std::nullopt;
    co_return token;
}

asio::awaitable<std::optional<std::string>> AuthService::rotate(std::string token) {
    // Concurrent callers share the one rotation in flight and its result.
    std::shared_ptr<Rotation> rotation = inFlight_;
    if (!rotation) {
        rotation = std::make_shared<Rotation>(deps_.mainExecutor);
        inFlight_ = rotation;
        const auto stored = credentials();
        std::optional<std::string> uid;
        if (stored) uid = stored->uid;
        asio::co_spawn(deps_.mainExecutor,
                       runRotation(shared_from_this(), rotation, std::move(token), std::move(uid), signInEpoch_),
                       asio::detached);
    }
    if (!rotation->result) {
        boost::system::error_code woken;
        co_await rotation->done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    co_return rotation->result ? *rotation->result : std::nullopt;
}

asio::awaitable<void> AuthService::runRotation(std::shared_ptr<AuthService> self, std::shared_ptr<Rotation> rotation,
                                               std::string token, std::optional<std::string> uid, std::uint64_t epoch) {
    std::optional<std::string> rotated = co_await self->rotationRequest(std::move(token), std::move(uid));
    if (self->inFlight_ == rotation) self->inFlight_.reset();
    // Renewed for a sign-in that has ended since: the token in use now is another's.
    if (epoch != self->signInEpoch_) rotated.reset();
    if (rotated) {
        // Held from here on: the server has spent the old token, whatever the keychain does.
        self->unstoredToken_ = rotated;
        self->unstoredEpoch_ = epoch;
        self->unstoredSaid_ = false;
        co_await storeRotatedToken(self);
    }
    rotation->result = std::move(rotated);
    rotation->done.cancel();
}

asio::awaitable<void> AuthService::storeRotatedToken(std::shared_ptr<AuthService> self) {
    while (self->unstoredToken_ && !self->storingToken_) {
        self->storingToken_ = true;
        const std::string token = *self->unstoredToken_;
        auto stored = std::make_shared<ChangeResult>();
        const std::uint64_t epoch = self->unstoredEpoch_;
        auto storing = self->keychainLane_.run([self, token, epoch, stored] { return rotatedStoreStep(self, token, epoch, stored); });
        co_await std::move(storing);
        self->storingToken_ = false;
        // Signed out meanwhile, or rotated again: then the newer token is stored next.
        if (self->unstoredToken_ != token) continue;
        if (stored->done()) {
            self->unstoredToken_.reset();
            self->heldToken_ = token;
            const auto claims = DeviceToken::decodeClaims(token);
            self->deps_.log.log("info", category, "device token rotated", {{"expiresAt", claims ? json(claims->exp) : json(0)}});
            co_return;
        }
        // Kept in memory and stored again at the next use of the token; said once for this token.
        if (self->unstoredSaid_) co_return;
        self->unstoredSaid_ = true;
        self->deps_.log.log("error", category, "rotated token could not be persisted to Keychain", changeFailureDetails(*stored));
        co_return;
    }
}

asio::awaitable<std::optional<std::string>> AuthService::rotationRequest(std::string token, std::optional<std::string> uid) {
    std::optional<std::string> failure;
    try {
        platform::HttpsRequest request = post(WebApi::deviceTokenPath, json{{"deviceId", deps_.hostDeviceId}}.dump());
        request.headers.emplace_back("Authorization", "Bearer " + token);
        const platform::HttpsResponse response = co_await web_.send(std::move(request));
        if (response.status != 200) {
            const auto text = errorText(response.body);
            deps_.log.log("warning", category, "device token rotation rejected",
                          {{"status", response.status}, {"error", text.value_or("")}});
            co_return std::nullopt;
        }
        const std::string rotated = requiredText(parseObject(response.body), "deviceToken");
        const DeviceTokenClaims claims = deps_.verifier.verify(rotated);
        if (claims.did != deps_.hostDeviceId) throw DeviceTokenError::wrongDevice(deps_.hostDeviceId, claims.did);
        if (!uid) throw AuthError("missing stored credentials during device token rotation");
        if (claims.sub != *uid) throw DeviceTokenError::wrongUser(*uid, claims.sub);
        co_return rotated;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    deps_.log.log("warning", category, "device token rotation failed", {{"error", *failure}});
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::int64_t>> AuthService::currentTokenIssuedAtMs() {
    co_return co_await bus::runOn(deps_.mainExecutor, issuedAtOnMain(shared_from_this()));
}

asio::awaitable<std::optional<std::int64_t>> AuthService::issuedAtOnMain(std::shared_ptr<AuthService> self) {
    const auto read = co_await self->readToken();
    if (!read.text) {
        if (read.status != platform::KeychainStatus::itemNotFound && self->sayFailedRead(read))
            self->deps_.log.log("error", category, "Keychain read failed in currentTokenIssuedAtMs", failedReadDetails(read));
        co_return std::nullopt;
    }
    const auto claims = DeviceToken::decodeClaims(*read.text);
    if (!claims || !claims->iat) co_return std::nullopt;
    const double milliseconds = std::trunc(*claims->iat * 1000);
    // Beyond the range of a signed 64-bit count there is no meaningful time.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) >= 9.2e18) co_return std::nullopt;
    co_return static_cast<std::int64_t>(milliseconds);
}

}  // namespace tamzil::identity
