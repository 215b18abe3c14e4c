#pragma once

#include "Tamzil_Host/Identity/IdentityLog.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tamzil::identity {

// Decides whether a signed call's time is close enough to the host clock and
// whether its nonce is new; remembers accepted nonces long enough that a copy
// cannot be played again while its time would still pass. Bus requests and
// agent starts have separate rules and memories. Guarded by one lock, so the
// check and the storing of a nonce are one step.
class SignedRequestGuard {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Checks the caller's signature; runs only for a fresh, unused nonce.
    using SignatureCheck = std::function<bool()>;

    static constexpr std::int64_t requestWindowSeconds = 120;
    static constexpr std::chrono::seconds requestNonceLifetime{240};
    static constexpr std::int64_t agentStartWindowSeconds = 7200;
    static constexpr std::chrono::seconds agentStartNonceLifetime{7200};

    explicit SignedRequestGuard(IdentityLog log, Clock clock = {});

    // Throws BusError (permission) for a stale time or a used nonce. Otherwise
    // runs the signature check and remembers the nonce only when it passes, so
    // that a forged signature cannot use up a genuine caller's nonce. Returns
    // the check's answer.
    bool checkRequest(std::int64_t timestamp, const std::string& nonce, const SignatureCheck& signatureValid);
    bool checkAgentStart(std::int64_t timestamp, const std::string& nonce, const SignatureCheck& signatureValid);

private:
    struct Rules {
        std::int64_t windowSeconds;
        std::chrono::seconds nonceLifetime;
        const char* staleLog;
        const char* staleRefusal;
        const char* replayLog;
        const char* replayRefusal;
    };

    bool check(const Rules& rules, std::map<std::string, std::chrono::system_clock::time_point>& seen,
               std::int64_t timestamp, const std::string& nonce, const SignatureCheck& signatureValid);

    IdentityLog log_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::system_clock::time_point> seen_;
    std::map<std::string, std::chrono::system_clock::time_point> agentSeen_;
};

}  // namespace tamzil::identity
