#include "Tamzil_Host/Identity/PairingService.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/Identity/DeviceKey.hpp"
#include "Tamzil_Host/Identity/PairingApprovalCoordinator.hpp"
#include "Tamzil_Host/Identity/PairingProtocol.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "Tamzil_Host/Identity/UsedUnpairStatements.hpp"
#include "TamzilBus/BusError.hpp"

namespace tamzil::identity {

namespace {

namespace P = PairingProtocol;
constexpr const char* pairingCategory = "pairing";

[[noreturn]] void invalid(const std::string& text) {
    throw bus::BusError::application(text, bus::BusErrorCode::invalidArgument);
}

template <typename Message>
Message decodeOrRefuse(const std::string& payload, const char* method) {
    try {
        return P::decode<Message>(payload);
    } catch (const P::DecodeError&) {
        invalid(std::string("malformed pairing.") + method);
    }
}

// A checked unpair the list's lane refused: answered {"revoked":false} with its text.
class UnpairRefused : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool verifySignature(const std::string& signature, const std::string& statement, const std::string& publicKeyText) {
    const auto key = platform::base64Decode(publicKeyText);
    return key && DeviceKey::verify(signature, statement, *key);
}

}  // namespace

PairingService::PairingService(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      usedUnpairs_(std::make_shared<UsedUnpairStatements>(
          deps_.trustedDevices.fileURL().parent_path() / UsedUnpairStatements::fileName, deps_.log)) {}

PairingService::~PairingService() = default;

std::string PairingService::pairStatement(const std::string& userId, const std::string& hostDeviceId,
                                          const std::string& deviceId, const std::string& publicKey,
                                          const std::string& nonce) {
    return "tamzil-pair-v1|" + userId + "|" + hostDeviceId + "|" + deviceId + "|" + publicKey + "|" + nonce;
}

std::chrono::system_clock::time_point PairingService::now() const {
    return deps_.clock ? deps_.clock() : std::chrono::system_clock::now();
}

boost::asio::awaitable<std::string> PairingService::handle(std::string method, std::string payload,
                                                           bus::BusRequestContext context, std::string userId) {
    if (!context.fromDevice || context.fromDevice->empty()) invalid("pairing requires an identified caller device");
    const std::string sender = *context.fromDevice;
    if (method == "request") co_return co_await request(std::move(payload), sender, std::move(userId));
    if (method == "confirm") co_return co_await confirm(std::move(payload), sender, std::move(userId));
    if (method == "status") co_return status(payload, sender);
    if (method == "revoke") co_return co_await revoke(std::move(payload), sender, std::move(userId));
    throw bus::BusError::application("unknown pairing method '" + method + "'", bus::BusErrorCode::unsupported);
}

boost::asio::awaitable<std::string> PairingService::request(std::string payload, std::string sender, std::string userId) {
    const auto message = decodeOrRefuse<P::Request>(payload, "request");
    if (message.deviceId != sender) invalid("deviceId does not match sender");
    if (!TrustedDevices::isPairableDeviceId(sender)) invalid(TrustedDevices::unpairableDeviceIdText);
    if (!TrustedDevices::isPairablePublicKey(message.publicKey)) invalid("invalid publicKey");
    const auto entry = deps_.trustedDevices.entry(sender);
    if (entry && entry->publicKey == message.publicKey) {
        deps_.log.system(pairingCategory, IdentityLog::Type::info, "pairing.request from already-trusted " + sender);
        co_return P::encode(P::RequestResponse{P::RequestStatus::alreadyPaired, {}, {}});
    }
    const std::string displayName = message.label.empty() ? sender : message.label;
    const bool allowed = co_await deps_.approval.requestApproval(displayName, sender);
    if (!allowed) co_return P::encode(P::RequestResponse{P::RequestStatus::denied, {}, "declined on the Mac"});
    const std::string challenge = platform::base64Encode(platform::SecureRandom::bytes(32));
    {
        std::lock_guard lock(mutex_);
        pending_[challenge] = {sender, message.publicKey, displayName, userId, now() + challengeLifetime};
    }
    deps_.log.system(pairingCategory, IdentityLog::Type::info, "approved " + sender + "; awaiting signed confirm");
    co_return P::encode(P::RequestResponse{P::RequestStatus::approved, challenge, {}});
}

boost::asio::awaitable<std::string> PairingService::confirm(std::string payload, std::string sender, std::string userId) {
    const auto message = decodeOrRefuse<P::Confirm>(payload, "confirm");
    const auto reject = [&](const std::string& reason) {
        deps_.log.system(pairingCategory, IdentityLog::Type::error, "pairing.confirm rejected: " + reason);
        return P::encode(P::ConfirmResponse{P::ConfirmStatus::rejected, reason});
    };
    std::optional<Pending> entry;
    {
        std::lock_guard lock(mutex_);
        const auto time = now();
        std::erase_if(pending_, [&](const auto& item) { return item.second.expiresAt <= time; });
        const auto found = pending_.find(message.nonce);
        if (found != pending_.end()) entry = found->second;
    }
    if (!entry) co_return reject("no pending pairing for this challenge (expired or never approved)");
    if (entry->requesterDeviceId != sender || entry->uid != userId || message.deviceId != sender)
        co_return reject("pairing context mismatch");
    const auto signature = platform::base64Decode(message.signature);
    if (!signature) co_return reject("bad signature encoding");
    const std::string statement = pairStatement(userId, deps_.hostDeviceId, sender, entry->publicKey, message.nonce);
    if (!verifySignature(*signature, statement, entry->publicKey)) co_return reject("signature verification failed");

    const auto pairedAt = std::chrono::floor<std::chrono::seconds>(now());
    // A trust that cannot be written fails the call rather than pairing until the next restart;
    // the challenge stays, so the phone may confirm again.
    TrustedDevices::Entry paired{sender, entry->publicKey, entry->label, userId, pairedAt};
    auto adding = deps_.trustedDevices.awaitAdd(std::move(paired));
    co_await std::move(adding);
    {
        std::lock_guard lock(mutex_);
        pending_.erase(message.nonce);
    }
    deps_.log.system(pairingCategory, IdentityLog::Type::info, "paired " + sender + " \u2713");
    co_await sendChanged(userId, sender, true);
    co_return P::encode(P::ConfirmResponse{P::ConfirmStatus::paired, {}});
}

std::string PairingService::status(const std::string& payload, const std::string& sender) {
    const auto message = decodeOrRefuse<P::StatusRequest>(payload, "status");
    // The request's rule, so that status never calls paired an id a request would refuse.
    const auto entry = TrustedDevices::isPairableDeviceId(sender) ? deps_.trustedDevices.entry(sender) : std::nullopt;
    return P::encode(P::StatusResponse{entry && entry->publicKey == message.publicKey});
}

boost::asio::awaitable<std::string> PairingService::revoke(std::string payload, std::string sender, std::string userId) {
    const auto message = decodeOrRefuse<P::RevokeRequest>(payload, "revoke");
    if (message.deviceId != sender) invalid("deviceId does not match sender");
    // Also while an earlier revocation of it is still being written: this one waits for its own write.
    const auto entry = deps_.trustedDevices.listedEntry(sender);
    if (!entry) co_return P::encode(P::RevokeResponse{true, "not paired"});
    const auto signature = platform::base64Decode(message.signature);
    if (!signature) co_return P::encode(P::RevokeResponse{false, "bad signature encoding"});
    const std::string statement = P::unpairStatement(userId, deps_.hostDeviceId, sender);
    if (!verifySignature(*signature, statement, entry->publicKey))
        co_return P::encode(P::RevokeResponse{false, "signature verification failed"});
    // The look-up, the checks and the revoke are one step on the list's lane: a copy of this
    // unpair queued behind it finds the device gone, and one kept from before a re-pair finds
    // its statement used. A revocation that cannot be written, or not within its bound, fails
    // the call: no one may believe it.
    const std::string digest = UsedUnpairStatements::digestOf(statement, *signature);
    auto check = [used = usedUnpairs_, statement, signature = *signature, digest](const TrustedDevices::Entry& listed) {
        if (!verifySignature(signature, statement, listed.publicKey)) throw UnpairRefused("signature verification failed");
        if (used->contains(digest)) throw UnpairRefused(usedStatementText);
    };
    auto written = [used = usedUnpairs_, digest] { used->record(digest); };
    std::optional<std::string> refusal;
    bool revoked = false;
    try {
        auto revoking = deps_.trustedDevices.awaitRevokeChecked(sender, std::move(check), std::move(written));
        revoked = co_await std::move(revoking);
    } catch (const UnpairRefused& refused) {
        refusal = refused.what();
    }
    if (refusal) {
        deps_.log.system(pairingCategory, IdentityLog::Type::error, "unpair of " + sender + " refused: " + *refusal);
        co_return P::encode(P::RevokeResponse{false, *refusal});
    }
    if (!revoked) co_return P::encode(P::RevokeResponse{true, "not paired"});
    deps_.log.system(pairingCategory, IdentityLog::Type::info, "self-unpaired " + sender);
    co_await sendChanged(userId, sender, false);
    co_return P::encode(P::RevokeResponse{true, {}});
}

boost::asio::awaitable<void> PairingService::sendChanged(std::string userId, std::string sender, bool trusted) {
    if (!deps_.publishDeviceEvent) co_return;
    std::string payload = P::encode(P::ChangedEvent{deps_.hostDeviceId, trusted});
    co_await deps_.publishDeviceEvent(std::move(userId), std::move(sender), "pairing.changed", std::move(payload));
}

}  // namespace tamzil::identity
