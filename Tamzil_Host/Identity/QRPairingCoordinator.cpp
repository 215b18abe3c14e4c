#include "Tamzil_Host/Identity/QRPairingCoordinator.hpp"

#include "Platform/Crypto/Base64Url.hpp"
#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/QRCode/QRCode.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Tamzil_Host/Identity/DeviceKey.hpp"
#include "Tamzil_Host/Identity/PairingProtocol.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "Tamzil_Host/Identity/WebApi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tamzil::identity {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

std::string requiredRedemptionText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw std::invalid_argument(std::string("redemption lacks ") + key);
    return it->get<std::string>();
}

std::optional<std::string> optionalRedemptionText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("redemption has a bad ") + key);
    return it->get<std::string>();
}

bool isUtf8(std::string_view text) {
    bool valid = true;
    platform::UnicodeText::forEachCodePoint(text, [&](int codePoint, std::string_view) { valid = valid && codePoint >= 0; });
    return valid;
}

}  // namespace

// One poll or countdown. Everything runs on the main executor, so stopping is
// a flag checked before each wait plus a timer whose cancellation ends the wait.
struct QRPairingCoordinator::Task {
    explicit Task(const asio::any_io_executor& executor) : stopped(executor, asio::steady_timer::time_point::max()) {}
    void stop() {
        cancelled = true;
        stopped.cancel();
    }
    bool cancelled = false;
    asio::steady_timer stopped;
};

QRPairingCoordinator::RedeemResponse QRPairingCoordinator::RedeemResponse::decode(const std::string& body) {
    const json object = platform::BoundedJson::parse(body).value_or(json(json::value_t::discarded));
    if (object.is_discarded() || !object.is_object()) throw std::invalid_argument("redemption is not a JSON object");
    const auto sealed = object.find("sealed");
    if (sealed == object.end()) throw std::invalid_argument("redemption lacks sealed");
    return {requiredRedemptionText(object, "uid"),           optionalRedemptionText(object, "email"),
            optionalRedemptionText(object, "displayName"),   PairSeal::SealedBox::fromJson(*sealed),
            requiredRedemptionText(object, "phonePubKey"),   requiredRedemptionText(object, "phoneDeviceId"),
            requiredRedemptionText(object, "phoneLabel"),    requiredRedemptionText(object, "signature"),
            requiredRedemptionText(object, "hostDeviceId"),  requiredRedemptionText(object, "macEphemeralPubKey")};
}

std::string QRPairingCoordinator::redemptionStatement(const RedeemResponse& r, const std::string& pairingId) {
    return "tamzil-pair-v2|" + r.uid + "|" + r.hostDeviceId + "|" + r.phoneDeviceId + "|" + r.phonePubKey + "|" +
           r.macEphemeralPubKey + "|" + pairingId;
}

std::shared_ptr<QRPairingCoordinator> QRPairingCoordinator::create(Dependencies dependencies) {
    return std::shared_ptr<QRPairingCoordinator>(new QRPairingCoordinator(std::move(dependencies)));
}

QRPairingCoordinator::QRPairingCoordinator(Dependencies dependencies)
    : deps_(std::move(dependencies)), web_(deps_.mainExecutor, deps_.webApiTrust) {}

QRPairingCoordinator::~QRPairingCoordinator() {
    if (pollTask_) pollTask_->stop();
    if (tickTask_) tickTask_->stop();
}

// MARK: published fields

QRPairingCoordinator::State QRPairingCoordinator::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<QRPairingCoordinator::QRImage> QRPairingCoordinator::qrImage() const {
    std::lock_guard lock(mutex_);
    return qrImage_;
}

std::optional<std::string> QRPairingCoordinator::payloadCode() const {
    std::lock_guard lock(mutex_);
    return payloadCode_;
}

int QRPairingCoordinator::secondsRemaining() const {
    std::lock_guard lock(mutex_);
    return secondsRemaining_;
}

std::string QRPairingCoordinator::countdownText() const {
    const int seconds = secondsRemaining();
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

void QRPairingCoordinator::setState(State state) {
    {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    notifyChanged();
}

void QRPairingCoordinator::setSecondsRemaining(int seconds) {
    {
        std::lock_guard lock(mutex_);
        secondsRemaining_ = seconds;
    }
    notifyChanged();
}

void QRPairingCoordinator::notifyChanged() const {
    if (deps_.changed) deps_.changed();
}

std::chrono::system_clock::time_point QRPairingCoordinator::now() const {
    return deps_.clock ? deps_.clock() : std::chrono::system_clock::now();
}

// MARK: operations

void QRPairingCoordinator::start() {
    const State current = state();
    if (pollTask_ && current.phase == Phase::displaying && secondsRemaining() > 0) return;
    if (current.phase == Phase::redeeming) return;
    reset();

    seal_.emplace();
    const std::string pairingId = platform::base64UrlEncode(platform::SecureRandom::bytes(32));
    const std::string macEphemeralPubKey = platform::base64Encode(seal_->publicKeyX963());
    std::string payload;
    try {
        payload = PairingProtocol::encode(
            PairingProtocol::QRPayload{2, pairingId, deps_.hostDeviceId, deps_.hostLabel, macEphemeralPubKey});
    } catch (const std::exception& error) {
        deps_.log.system(category, IdentityLog::Type::error, std::string("encodeQR failed: ") + error.what());
        setState(State::of(Phase::failed, "Couldn't build the pairing code"));
        return;
    }

    const std::string code = platform::base64UrlEncode(payload);
    std::optional<QRImage> image;
    if (const auto qr = platform::QRCode::encode(code)) image = QRImage{qr->width() * qrScale, qr->scaled(qrScale)};
    {
        std::lock_guard lock(mutex_);
        qrImage_ = std::move(image);
        payloadCode_ = code;
        secondsRemaining_ = codeLifetimeSeconds;
        state_ = State::of(Phase::displaying);
    }
    notifyChanged();

    pollTask_ = std::make_shared<Task>(deps_.mainExecutor);
    tickTask_ = std::make_shared<Task>(deps_.mainExecutor);
    asio::co_spawn(deps_.mainExecutor, poll(weak_from_this(), pollTask_, pairingId, *seal_), asio::detached);
    asio::co_spawn(deps_.mainExecutor, countdown(weak_from_this(), tickTask_), asio::detached);
}

void QRPairingCoordinator::reset() {
    if (pollTask_) pollTask_->stop();
    if (tickTask_) tickTask_->stop();
    pollTask_.reset();
    tickTask_.reset();
    seal_.reset();
    {
        std::lock_guard lock(mutex_);
        qrImage_.reset();
        payloadCode_.reset();
        secondsRemaining_ = 0;
        state_ = State::of(Phase::idle);
    }
    notifyChanged();
}

void QRPairingCoordinator::copyPayloadCode() {
    const auto code = payloadCode();
    if (code && deps_.copyToPasteboard) deps_.copyToPasteboard(*code);
}

// MARK: tasks

asio::awaitable<bool> QRPairingCoordinator::pause(std::shared_ptr<Task> task, std::chrono::milliseconds duration) {
    if (task->cancelled) co_return false;
    asio::steady_timer timer(task->stopped.get_executor(), duration);
    boost::system::error_code elapsed, stopped;
    co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, elapsed)) ||
              task->stopped.async_wait(asio::redirect_error(asio::use_awaitable, stopped)));
    co_return !task->cancelled;
}

// The answer, or none for a transport failure (the time-out included): a
// failure must end the race in fetch at once.
static asio::awaitable<std::optional<platform::HttpsResponse>> attemptRequest(platform::HttpsClient* web,
                                                                       platform::HttpsRequest request) {
    std::optional<platform::HttpsResponse> response;
    try {
        response = co_await web->send(std::move(request));
    } catch (const std::exception&) {
    }
    co_return response;
}

asio::awaitable<std::optional<platform::HttpsResponse>> QRPairingCoordinator::fetch(std::shared_ptr<Task> task, std::string url) {
    platform::HttpsRequest request;
    request.url = std::move(url);
    request.timeout = requestTimeout;
    // A stopped task ends the race, which cancels the request in flight.
    boost::system::error_code stopped;
    auto raced = co_await (attemptRequest(&web_, std::move(request)) ||
                           task->stopped.async_wait(asio::redirect_error(asio::use_awaitable, stopped)));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<void> QRPairingCoordinator::poll(std::weak_ptr<QRPairingCoordinator> weak, std::shared_ptr<Task> task,
                                                 std::string pairingId, PairSeal seal) {
    const auto self = weak.lock();
    if (!self || task->cancelled) co_return;
    const auto deadline = self->now() + std::chrono::seconds(codeLifetimeSeconds);
    const std::string url = WebApi::url(self->deps_.webApiBaseAddress, std::string(WebApi::pairPathPrefix) + pairingId);
    if (!platform::HttpsAddress::parse(url)) {
        self->setState(State::of(Phase::failed, "Bad pairing URL"));
        co_return;
    }
    while (!task->cancelled && self->now() < deadline) {
        const auto response = co_await self->fetch(task, url);
        if (task->cancelled) co_return;
        if (!response) {
            co_await pause(task, self->deps_.timing.retryPause);
            continue;
        }
        if (response->status == 200) {
            auto redeeming = self->redeem(response->body, pairingId, seal);
            co_await std::move(redeeming);
            co_return;
        }
        if (response->status == 410) {
            self->setState(State::of(Phase::expired));
            co_return;
        }
        if (response->status == 204) continue;
        co_await pause(task, self->deps_.timing.retryPause);
    }
    if (!task->cancelled && self->state().phase == Phase::displaying) self->setState(State::of(Phase::expired));
}

asio::awaitable<void> QRPairingCoordinator::countdown(std::weak_ptr<QRPairingCoordinator> weak, std::shared_ptr<Task> task) {
    const auto self = weak.lock();
    if (!self) co_return;
    while (!task->cancelled && self->secondsRemaining() > 0 && self->state().phase == Phase::displaying) {
        if (!co_await pause(task, self->deps_.timing.tick)) co_return;
        if (self->state().phase == Phase::displaying) self->setSecondsRemaining(std::max(0, self->secondsRemaining() - 1));
    }
    if (!task->cancelled && self->secondsRemaining() == 0 && self->state().phase == Phase::displaying) {
        if (self->pollTask_) self->pollTask_->stop();
        self->setState(State::of(Phase::expired));
    }
}

// MARK: redemption

asio::awaitable<void> QRPairingCoordinator::redeem(std::string body, std::string pairingId, const PairSeal& seal) {
    setState(State::of(Phase::redeeming));
    const auto fail = [&](const std::string& description, const std::string& shown) {
        deps_.log.system(category, IdentityLog::Type::error, "QR redeem failed: " + description);
        setState(State::of(Phase::failed, shown));
    };
    RedeemResponse response;
    try {
        response = RedeemResponse::decode(body);
        if (platform::base64Encode(seal.publicKeyX963()) != response.macEphemeralPubKey)
            throw PairError::rejected("ephemeral key mismatch");
        if (response.hostDeviceId != deps_.hostDeviceId) throw PairError::rejected("host id mismatch");
        if (!TrustedDevices::isPairableDeviceId(response.phoneDeviceId))
            throw PairError::rejected(TrustedDevices::unpairableDeviceIdText);
        const std::string statement = redemptionStatement(response, pairingId);
        const auto signature = platform::base64Decode(response.signature);
        const auto publicKey = platform::base64Decode(response.phonePubKey);
        if (!signature || !publicKey || !DeviceKey::verify(*signature, statement, *publicKey))
            throw PairError::rejected("signature verification failed");
        const auto signedIn = deps_.auth->credentials();
        if (signedIn && signedIn->uid != response.uid) throw PairError::rejected("this Mac is signed in to a different account");
        const std::string token = seal.open(response.sealed);
        if (token.empty() || !isUtf8(token)) throw PairError::rejected("malformed credential");
        auto adopting = deps_.auth->adoptDeviceToken(token, response.uid, response.email, response.displayName);
        co_await std::move(adopting);
    } catch (const PairError& error) {
        fail(error.what(), error.what());
        co_return;
    } catch (const std::exception& error) {
        fail(error.what(), "Pairing failed");
        co_return;
    }

    // A trust that cannot be written, or not within its bound, is not reported as a pairing.
    std::optional<std::string> notWritten;
    try {
        const auto pairedAt = std::chrono::floor<std::chrono::seconds>(now());
        TrustedDevices::Entry paired{response.phoneDeviceId, response.phonePubKey, response.phoneLabel, response.uid, pairedAt};
        auto adding = deps_.trustedDevices.awaitAdd(std::move(paired));
        co_await std::move(adding);
    } catch (const std::exception& error) {
        notWritten = error.what();
    }
    if (notWritten) {
        fail(*notWritten, "Pairing failed");
        co_return;
    }
    deps_.log.system(category, IdentityLog::Type::info, "QR-paired phone " + response.phoneDeviceId + " \u2713");
    setState(State::of(Phase::paired, response.phoneLabel.empty() ? "iPhone" : response.phoneLabel));
}

}  // namespace tamzil::identity
