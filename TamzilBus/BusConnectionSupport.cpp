#include "TamzilBus/BusConnectionSupport.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "TamzilBus/BusHeader.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace tamzil::bus::BusConnectionSupport {

boost::uuids::uuid newId() {
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    std::lock_guard lock(mutex);
    return generator();
}

std::string newUpperUuid() { return platform::SecureRandom::uuidUppercase(); }

std::optional<NatsHeaders> convertHeaders(const std::optional<BusOutgoingHeaders>& headers) {
    if (!headers || headers->empty()) return std::nullopt;
    NatsHeaders converted;
    for (const auto& [name, value] : *headers) {
        if (!BusHeader::isValidName(name)) continue;
        if (value.find_first_of("\r\n") != std::string::npos) continue;
        converted.emplace_back(name, value);
    }
    return converted;
}

boost::asio::steady_timer::duration timerDuration(std::chrono::duration<double> seconds) {
    constexpr double limit = 10.0 * 365 * 24 * 3600;
    const double clamped = std::clamp(seconds.count(), 0.0, limit);
    return std::chrono::duration_cast<boost::asio::steady_timer::duration>(std::chrono::duration<double>(clamped));
}

std::int64_t wholeMilliseconds(std::chrono::duration<double> elapsed) {
    return static_cast<std::int64_t>(elapsed.count() * 1000.0);
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string truncatedForLog(std::string_view text, std::size_t count) {
    std::size_t codePoints = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (codePoints == count) return std::string(text.substr(0, i)) + "\u2026";
        ++codePoints;
    }
    return std::string(text);
}

}  // namespace tamzil::bus::BusConnectionSupport
