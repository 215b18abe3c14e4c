#pragma once

#include "Platform/Crypto/Base64Url.hpp"
#include "Platform/Crypto/Digests.hpp"
#include "Tamzil_Host/Identity/IdentityLog.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "tests/Platform/CryptoTestKeys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::testing {

// Captures what the identity components log, for tests that read it.
class CapturedIdentityLog {
public:
    struct Line {
        std::string category;
        identity::IdentityLog::Type type;
        std::string text;
    };
    struct Event {
        std::string level;
        std::string category;
        std::string message;
        nlohmann::ordered_json metadata;
    };

    identity::IdentityLog log() {
        auto self = state_;
        return {[self](std::string_view category, identity::IdentityLog::Type type, std::string_view line) {
                    std::lock_guard lock(self->mutex);
                    self->lines.push_back({std::string(category), type, std::string(line)});
                },
                [self](std::string_view level, std::string_view category, std::string_view message,
                       const nlohmann::ordered_json& metadata) {
                    std::lock_guard lock(self->mutex);
                    self->events.push_back({std::string(level), std::string(category), std::string(message), metadata});
                }};
    }

    std::vector<std::string> lines(const std::string& category = {}) const {
        std::lock_guard lock(state_->mutex);
        std::vector<std::string> out;
        for (const auto& line : state_->lines)
            if (category.empty() || line.category == category) out.push_back(line.text);
        return out;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    bool hasLine(const std::string& text) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    bool hasEvent(const std::string& message) const {
        const auto all = events();
        return std::any_of(all.begin(), all.end(), [&](const Event& e) { return e.message == message; });
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->lines.clear();
        state_->events.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Line> lines;
        std::vector<Event> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A clock a test moves by hand.
class ManualClock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)))
        : now_(std::make_shared<std::chrono::system_clock::time_point>(start)) {}

    std::function<std::chrono::system_clock::time_point()> function() const {
        auto now = now_;
        return [now] { return *now; };
    }
    std::chrono::system_clock::time_point now() const { return *now_; }
    std::int64_t seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now_->time_since_epoch()).count();
    }
    void set(std::chrono::system_clock::time_point time) { *now_ = time; }
    void advance(std::chrono::system_clock::duration by) { *now_ += by; }

private:
    std::shared_ptr<std::chrono::system_clock::time_point> now_;
};

// Device tokens signed by a test issuer key.
class TestTokenIssuer {
public:
    std::string pem() const { return key_.publicKeyPem(); }

    std::string sign(const nlohmann::json& header, const nlohmann::json& claims) const {
        const std::string signingInput = platform::base64UrlEncode(header.dump()) + "." + platform::base64UrlEncode(claims.dump());
        return signingInput + "." + platform::base64UrlEncode(key_.sign(signingInput));
    }

    std::string token(const std::string& uid, const std::string& deviceId, double exp, double iat = 0) const {
        nlohmann::json claims = {{"iss", "tamzil"}, {"aud", "tamzil-device"}, {"sub", uid}, {"did", deviceId}, {"exp", exp}};
        if (iat != 0) claims["iat"] = iat;
        return sign({{"alg", "EdDSA"}, {"typ", "JWT"}}, claims);
    }

private:
    TestEd25519Key key_;
};

inline std::string b64(std::string_view bytes) { return platform::base64Encode(bytes); }

// Device ids every pairing door must judge alike: pairable ones are plain subject tokens of at
// most 128 bytes without an invisible or direction character; the others would share another
// id's subjects ("ph\tone" and "ph_one"), have their own stream subjects refused (Unicode white
// space and control characters, or too long), or look like another id in the approval prompt.
struct DeviceIdCase {
    std::string id;
    bool pairable;
};
inline std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}
inline const std::vector<DeviceIdCase>& deviceIdCases() {
    static const std::vector<DeviceIdCase> cases{
        {"ph_one", true},          {"phone-1", true},           {"8F2C1A9E-0D4B-4C7A-9E1F-3B2A6C5D4E7F", true},
        {"t\u00e9l\u00e9phone", true}, {"ph\tone", false},       {"ph one", false},
        {"ph.one", false},         {"ph*one", false},           {"ph>one", false},
        {"ph\x7fone", false},      {"phone ", false},           {"\nphone", false},
        {"ph\u0085one", false},    {"ph\u00a0one", false},      {"ph\u2028one", false},
        {"ph\u3000one", false},    {"ph\u0080one", false},
        // At most 128 bytes, so that every subject naming it fits and the prompt shows it whole.
        {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
        {repeated("\u00e9", 64), true}, {repeated("\u00e9", 64) + "a", false},
        // Nothing that shows nothing or turns the text: one device could look like another in the prompt.
        {"phone\u200b1", false},   {"\u202ephone", false},     {"\ufeffphone", false},
        {"ph\u00adone", false},    {"phone\u2066", false},     {"phone\u200e", false},
        {"phone\ufe0f", false},    {"ph\u034fone", false},     {"phone\u2060", false},
    };
    return cases;
}

// A trusted list already read when the test begins, as the host's is by the time calls come.
class ReadTrustedDevices : public identity::TrustedDevices {
public:
    ReadTrustedDevices(std::filesystem::path file, identity::IdentityLog log) : TrustedDevices(std::move(file), std::move(log)) {
        load();
    }
};

}  // namespace tamzil::testing
