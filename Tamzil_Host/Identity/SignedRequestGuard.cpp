#include "Tamzil_Host/Identity/SignedRequestGuard.hpp"

#include "TamzilBus/BusError.hpp"

#include <limits>

namespace tamzil::identity {

namespace {

constexpr const char* guardCategory = "pairing-enforce";

}  // namespace

SignedRequestGuard::SignedRequestGuard(IdentityLog log, Clock clock) : log_(std::move(log)), clock_(std::move(clock)) {}

bool SignedRequestGuard::checkRequest(std::int64_t timestamp, const std::string& nonce, const SignatureCheck& signatureValid) {
    static constexpr Rules rules{requestWindowSeconds, requestNonceLifetime,
                                 "rejected stale signed request (skew ",
                                 "request timestamp outside the allowed window",
                                 "rejected replayed signed request",
                                 "request nonce already used"};
    return check(rules, seen_, timestamp, nonce, signatureValid);
}

bool SignedRequestGuard::checkAgentStart(std::int64_t timestamp, const std::string& nonce,
                                         const SignatureCheck& signatureValid) {
    static constexpr Rules rules{agentStartWindowSeconds, agentStartNonceLifetime,
                                 "rejected stale agent start (skew ",
                                 "agent start timestamp outside the allowed window",
                                 "rejected replayed agent start",
                                 "agent start nonce already used"};
    return check(rules, agentSeen_, timestamp, nonce, signatureValid);
}

bool SignedRequestGuard::check(const Rules& rules, std::map<std::string, std::chrono::system_clock::time_point>& seen,
                               std::int64_t timestamp, const std::string& nonce, const SignatureCheck& signatureValid) {
    std::lock_guard lock(mutex_);
    const auto clock = clock_ ? clock_() : std::chrono::system_clock::now();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count();
    std::int64_t skew = 0;
    // A difference that does not fit in 64 bits is outside every window.
    const bool overflow = __builtin_sub_overflow(now, timestamp, &skew) || skew == std::numeric_limits<std::int64_t>::min();
    if (overflow || skew > rules.windowSeconds || skew < -rules.windowSeconds) {
        const std::string magnitude = overflow ? "overflow" : std::to_string(skew < 0 ? -skew : skew);
        log_.system(guardCategory, IdentityLog::Type::error, std::string(rules.staleLog) + magnitude + "s)");
        throw bus::BusError::application(rules.staleRefusal, bus::BusErrorCode::permission);
    }
    std::erase_if(seen, [&](const auto& item) { return item.second <= clock; });
    if (seen.contains(nonce)) {
        log_.system(guardCategory, IdentityLog::Type::error, rules.replayLog);
        throw bus::BusError::application(rules.replayRefusal, bus::BusErrorCode::permission);
    }
    if (!signatureValid()) return false;
    seen.emplace(nonce, clock + rules.nonceLifetime);
    return true;
}

}  // namespace tamzil::identity
