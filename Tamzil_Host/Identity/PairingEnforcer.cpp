#include "Tamzil_Host/Identity/PairingEnforcer.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Identity/DeviceKey.hpp"
#include "Tamzil_Host/Identity/SignedRequestGuard.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/SignedRequest.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"
#include "tamzil/v1/fs/fs.pb.h"

#include <charconv>
#include <filesystem>
#include <set>

namespace tamzil::identity {

namespace {

constexpr const char* enforcerCategory = "pairing-enforce";

const std::set<std::string, std::less<>>& serviceLaneAllowList() {
    static const std::set<std::string, std::less<>> names = {
        "project.detect_icon", "ai.generate", "ai.list", "ai.status", "ai.start", "ai.cancel", "git.info",
        "apple_sandbox.image_build", "apple_sandbox.create", "apple_sandbox.exec", "apple_sandbox.delete",
    };
    return names;
}

const std::set<std::string, std::less<>>& turnScopedMethods() {
    static const std::set<std::string, std::less<>> names = {"fs.previous", "fs.read", "fs.blob_save"};
    return names;
}

[[noreturn]] void refuseCall(const std::string& text) {
    throw bus::BusError::application(text, bus::BusErrorCode::permission);
}

std::string callName(std::string_view family, std::string_view method) {
    return std::string(family) + "." + std::string(method);
}

// Absolute, "." and ".." removed by their text, no trailing slash; empty when not absolute.
// No link is followed: the gate decides on the text alone, and the dispatch resolves both
// folders in a bounded disk step (TurnConfinement), so a hung mount never holds the receiving thread.
std::string normalised(const std::string& text) {
    if (!text.starts_with('/')) return {};
    std::string out = std::filesystem::path(text).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

struct SignatureHeaders {
    std::string signature;
    std::int64_t timestamp = 0;
    std::string nonce;
};

std::optional<SignatureHeaders> readSignatureHeaders(const bus::BusMessage& message) {
    const auto signatureText = message.header(bus::BusHeader::pairingSig);
    const auto signature = signatureText ? platform::base64Decode(*signatureText) : std::nullopt;
    if (!signature) return std::nullopt;
    const auto timestampText = message.header(bus::BusHeader::pairingTs);
    const auto timestamp = timestampText ? PairingEnforcer::parseTimestamp(*timestampText) : std::nullopt;
    if (!timestamp) return std::nullopt;
    const auto nonce = message.header(bus::BusHeader::pairingNonce);
    if (!nonce || nonce->empty()) return std::nullopt;
    return SignatureHeaders{*signature, *timestamp, *nonce};
}

// The workspace a request names, or nullopt when it names none or does not decode.
template <class Request>
std::optional<std::string> workspaceOf(std::string_view payload) {
    try {
        const auto request = proto::decode<Request>(payload);
        if (!request.has_workspace()) return std::nullopt;
        return request.workspace().cwd();
    } catch (const proto::DecodeError&) {
        return std::nullopt;
    }
}

// The workspace of a turn-scoped call that names one.
std::optional<std::string> workspaceNamed(std::string_view name, std::string_view payload) {
    if (name == "fs.read") return workspaceOf<v1::fs::ReadRequest>(payload);
    if (name == "fs.previous") return workspaceOf<v1::fs::PreviousRequest>(payload);
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> PairingEnforcer::parseTimestamp(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void PairingEnforcer::refuseServiceLane(std::string_view family, std::string_view method, std::string_view event,
                                        const std::string& reason) const {
    deps_.log.system(enforcerCategory, IdentityLog::Type::error,
                     "blocked service " + callName(family, method) + ": " + reason);
    deps_.log.log("warning", enforcerCategory, "blocked service-lane call", {{"event", std::string(event)}, {"reason", reason}});
    refuseCall(reason);
}

void PairingEnforcer::refuseOutsideTurn(std::string_view family, std::string_view method, std::string_view event) const {
    refuseServiceLane(family, method, event, outsideTurnText);
}

std::optional<PairingEnforcer::TurnConfinement> PairingEnforcer::checkServiceLane(
    std::string_view family, std::string_view method, std::string_view payload, const bus::BusRequestContext& context) const {
    const std::string& name = context.event;
    if (serviceLaneAllowList().contains(name)) return std::nullopt;
    if (!turnScopedMethods().contains(name))
        refuseServiceLane(family, method, name, "method not served on the service lane");
    const auto turnId = context.message.header(bus::BusHeader::turnId);
    if (!turnId || turnId->empty()) refuseServiceLane(family, method, name, "service call names no turn");
    const auto directory = deps_.turnDirectories.directory(*turnId);
    if (!directory) refuseServiceLane(family, method, name, "no such turn running here");
    if (!isWorkspaceInsideTurn(*directory, name, payload)) refuseServiceLane(family, method, name, outsideTurnText);
    const auto workspace = workspaceNamed(name, payload);
    if (!workspace) return std::nullopt;  // fs.blob_save names none
    return TurnConfinement{*workspace, *directory};
}

bool PairingEnforcer::isWorkspaceInsideTurn(const std::string& turnDirectory, std::string_view name,
                                            std::string_view payload) {
    if (name == "fs.blob_save") return true;
    const std::optional<std::string> workspace = workspaceNamed(name, payload);
    if (!workspace) return false;
    if (workspace->empty()) return false;
    const std::string turn = normalised(turnDirectory);
    const std::string inside = normalised(*workspace);
    if (turn.empty() || inside.empty()) return false;
    if (turn == inside) return true;
    return inside.size() > turn.size() && inside.compare(0, turn.size(), turn) == 0 && inside[turn.size()] == '/';
}

void PairingEnforcer::checkUserLane(std::string_view family, std::string_view method, std::string_view payload,
                                    const bus::BusRequestContext& context, const std::string& userId) const {
    const std::string name = callName(family, method);
    const auto block = [&](const std::string& line, const std::string& refusal) {
        deps_.log.system(enforcerCategory, IdentityLog::Type::error, "blocked " + line);
        refuseCall(refusal);
    };
    if (context.fromClientType != bus::BusClientType::user)
        block(name + ": signed user caller required", "signed user caller required");
    if (!context.fromDevice || context.fromDevice->empty())
        block(name + ": caller device unidentified", "pairing required: caller device unidentified");
    const std::string& device = *context.fromDevice;
    // A phone paired under another account is not admitted either.
    const auto entry = deps_.trustedDevices.entry(device);
    if (!entry || entry->uid != userId)
        block(name + " from unpaired device " + device, "this device is not paired with this Mac");
    const auto headers = readSignatureHeaders(context.message);
    if (!headers) block(name + " from " + device + ": request not signed", "this request is not signed");
    const auto publicKey = platform::base64Decode(entry->publicKey);
    const bool verified = deps_.guard.checkRequest(headers->timestamp, headers->nonce, [&] {
        const std::string statement = bus::SignedRequest::canonicalRequestV1(
            userId, deps_.hostDeviceId, device, context.event, payload, headers->timestamp, headers->nonce);
        return publicKey && DeviceKey::verify(headers->signature, statement, *publicKey);
    });
    if (!verified) block(name + " from " + device + ": bad signature", "request signature verification failed");
}

boost::asio::awaitable<std::optional<std::string>> PairingEnforcer::verifyAgentStart(
    v1::agent::AgentTurnEnvelope envelope, bus::BusMessage message, std::string userId, std::string accountUserId) const {
    if (envelope.start().has_schedule_run()) {
        auto verdict = co_await verifyScheduledStart(std::move(envelope), std::move(userId));
        co_return verdict;
    }
    co_return verifySignedStart(envelope, message, userId, accountUserId);
}

boost::asio::awaitable<std::optional<std::string>> PairingEnforcer::verifyScheduledStart(
    v1::agent::AgentTurnEnvelope envelope, std::string userId) const {
    std::string failure;
    try {
        if (!deps_.scheduleRunCheck) refuseCall("schedule is not authorized on this Mac");
        auto check = deps_.scheduleRunCheck(std::move(envelope), std::move(userId));
        co_await std::move(check);
        co_return std::nullopt;
    } catch (const bus::BusError& error) {
        failure = error.userMessage();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    co_return "Schedule authorization failed: " + failure;
}

std::optional<std::string> PairingEnforcer::verifySignedStart(const v1::agent::AgentTurnEnvelope& envelope,
                                                              const bus::BusMessage& message,
                                                              const std::string& userId,
                                                              const std::string& accountUserId) const {
    const auto& start = envelope.start();
    const auto headers = readSignatureHeaders(message);
    const auto device = message.header(bus::BusHeader::fromDevice);
    if (!headers || !device || device->empty()) return "agent start is not signed";
    const auto entry = deps_.trustedDevices.entry(*device);
    // A phone paired under another account is not admitted either. Pairings keep the
    // account's own id, which the subject's form of it may not spell the same way.
    const std::string& account = accountUserId.empty() ? userId : accountUserId;
    if (!entry || entry->uid != account) return "this device is not paired with this Mac";
    const auto publicKey = platform::base64Decode(entry->publicKey);
    bool verified = false;
    try {
        verified = deps_.guard.checkAgentStart(headers->timestamp, headers->nonce, [&] {
            const std::string statement = bus::SignedRequest::canonicalAgentStartV2(
                userId, deps_.hostDeviceId, *device, start.prompt(), headers->timestamp, headers->nonce);
            return publicKey && DeviceKey::verify(headers->signature, statement, *publicKey);
        });
    } catch (const bus::BusError&) {
        return "agent start is stale or replayed";
    }
    if (!verified) {
        deps_.log.system(enforcerCategory, IdentityLog::Type::error, "agent start signature failed for device " + *device);
        return "agent start signature verification failed";
    }
    return std::nullopt;
}

}  // namespace tamzil::identity
