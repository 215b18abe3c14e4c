#include "Tamzil_Host/Identity/AuthService.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Files/AtomicFile.hpp"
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
    : deps_(std::move(dependencies)), web_(deps_.mainExecutor, deps_.webApiTrust) {}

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

void AuthService::saveStoredCredentials(const StoredCredentials& stored) {
    const json object = {{"accountName", stored.accountName}, {"uid", stored.uid}, {"authMethod", stored.authMethod}};
    try {
        platform::AtomicFile::createDirectories(deps_.credentialsFile.parent_path());
        platform::AtomicFile::write(deps_.credentialsFile, object.dump(), 0600);
    } catch (const std::exception&) {
        // The file only speeds up the next launch; the sign-in stands without it.
    }
}

void AuthService::deleteStoredCredentials() {
    std::error_code ignored;
    std::filesystem::remove(deps_.credentialsFile, ignored);
}

std::optional<StoredCredentials> AuthService::loadStoredCredentials() const {
    std::ifstream in(deps_.credentialsFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    try {
        const json object = parseObject(bytes.str());
        return StoredCredentials{requiredText(object, "accountName"), requiredText(object, "uid"),
                                 requiredText(object, "authMethod")};
    } catch (const DecodingError&) {
        return std::nullopt;
    }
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
    auto reading = deps_.keychain->readAwaiting(account, keychainReadLimit);
    platform::Keychain::ReadResult read = co_await std::move(reading);
    // The keychain's answer resumes this coroutine on the main executor; the check keeps it so.
    co_await asio::dispatch(deps_.mainExecutor, asio::use_awaitable);
    if (!read.unanswered) silenceSaid_ = false;
    co_return read;
}

bool AuthService::sayFailedRead(const platform::Keychain::ReadResult& read) {
    if (!read.unanswered) return true;
    if (silenceSaid_) return false;
    silenceSaid_ = true;
    return true;
}

nlohmann::ordered_json AuthService::failedReadDetails(const platform::Keychain::ReadResult& read) {
    nlohmann::ordered_json details = {{"status", read.status}};
    if (read.unanswered) details["unansweredWithinMs"] = keychainReadLimit.count();
    return details;
}

asio::awaitable<void> AuthService::restore() {
    const auto stored = loadStoredCredentials();
    if (!stored || stored->authMethod != "deviceToken") co_return;
    const auto read = co_await readToken();
    if (read.text) {
        if (DeviceToken::isExpired(*read.text, expiryLeewaySeconds, now())) {
            deps_.log.system(category, IdentityLog::Type::error, "device token expired; sign-in required");
            deps_.log.log("warning", category, "device token expired \u2014 re-pair to sign in");
            auto removal = deps_.keychain->removeAwaiting(account, keychainReadLimit);
            co_await std::move(removal);
            co_await asio::dispatch(deps_.mainExecutor, asio::use_awaitable);
            deleteStoredCredentials();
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
            adoptDeviceToken(*deviceToken, localId, responseEmail.value_or(email), displayName);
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

void AuthService::adoptDeviceToken(const std::string& token, const std::string& uid, const std::optional<std::string>& email,
                                   const std::optional<std::string>& displayName) {
    const DeviceTokenClaims claims = deps_.verifier.verify(token);
    if (claims.did != deps_.hostDeviceId) throw DeviceTokenError::wrongDevice(deps_.hostDeviceId, claims.did);
    if (claims.sub != uid) throw DeviceTokenError::wrongUser(uid, claims.sub);
    if (!deps_.keychain->write(account, token))
        throw AuthError("the device token could not be stored in the keychain");

    const std::string accountName = displayName && !displayName->empty() ? *displayName : email.value_or("");
    const StoredCredentials stored{accountName, uid, "deviceToken"};
    saveStoredCredentials(stored);
    setCredentials(stored);
    setLastError(std::nullopt);
    deps_.log.system(category, IdentityLog::Type::info, "adopted device token uid=" + uid);
    deps_.log.log("info", category, "device token adopted", {{"uid", uid}, {"expiresAt", claims.exp}});
    if (deps_.events.started) deps_.events.started();
}

void AuthService::signOut() {
    unstoredToken_.reset();
    deps_.keychain->remove(account);
    deleteStoredCredentials();
    setCredentials(std::nullopt);
    if (deps_.events.stopped) deps_.events.stopped();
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
        asio::co_spawn(deps_.mainExecutor, runRotation(shared_from_this(), rotation, std::move(token), std::move(uid)),
                       asio::detached);
    }
    if (!rotation->result) {
        boost::system::error_code woken;
        co_await rotation->done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    co_return rotation->result ? *rotation->result : std::nullopt;
}

asio::awaitable<void> AuthService::runRotation(std::shared_ptr<AuthService> self, std::shared_ptr<Rotation> rotation,
                                               std::string token, std::optional<std::string> uid) {
    std::optional<std::string> rotated = co_await self->rotationRequest(std::move(token), std::move(uid));
    if (self->inFlight_ == rotation) self->inFlight_.reset();
    if (rotated) {
        // Held from here on: the server has spent the old token, whatever the keychain does.
        self->unstoredToken_ = rotated;
        self->unstoredSaid_ = false;
        co_await storeRotatedToken(self);
    }
    rotation->result = std::move(rotated);
    rotation->done.cancel();
}

asio::awaitable<void> AuthService::storeRotatedToken(std::shared_ptr<AuthService> self) {
    if (!self->unstoredToken_ || self->storingToken_) co_return;
    self->storingToken_ = true;
    const std::string token = *self->unstoredToken_;
    auto writing = self->deps_.keychain->writeAwaiting(account, token, keychainReadLimit);
    const platform::Keychain::ChangeResult stored = co_await std::move(writing);
    co_await asio::dispatch(self->deps_.mainExecutor, asio::use_awaitable);
    self->storingToken_ = false;
    if (self->unstoredToken_ != token) {
        // Signed out meanwhile, or rotated again: then the newer token is stored now.
        if (self->unstoredToken_) co_await storeRotatedToken(self);
        co_return;
    }
    if (stored.done()) {
        self->unstoredToken_.reset();
        const auto claims = DeviceToken::decodeClaims(token);
        self->deps_.log.log("info", category, "device token rotated", {{"expiresAt", claims ? json(claims->exp) : json(0)}});
        co_return;
    }
    // Kept in memory and stored again at the next use of the token; said once for this token.
    if (self->unstoredSaid_) co_return;
    self->unstoredSaid_ = true;
    nlohmann::ordered_json details = {{"status", stored.status}};
    if (stored.unanswered) details["unansweredWithinMs"] = keychainReadLimit.count();
    self->deps_.log.log("error", category, "rotated token could not be persisted to Keychain", details);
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
