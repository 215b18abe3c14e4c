#include "TamzilBus/BusConnectionSupport.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "TamzilBus/BusHeader.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <pthread.h>

namespace tamzil::bus::BusConnectionSupport {

boost::uuids::uuid newId() {
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    std::lock_guard lock(mutex);
    return generator();
}

namespace {

// Bumped in a forked child, so that it never hands out its parent's random bytes again.
std::atomic<std::uint64_t> forkCount{0};

// Secure random bytes drawn a few kilobytes at a time: a request id then costs no
// call into the random source (which asks the kernel for the process id every time).
class RandomBlock {
public:
    const std::uint8_t* take16() {
        const std::uint64_t forks = forkCount.load(std::memory_order_relaxed);
        if (used_ + 16 > bytes_.size() || forks != forks_) {
            bytes_ = platform::SecureRandom::bytes(4096);
            used_ = 0;
            forks_ = forks;
        }
        const auto* taken = reinterpret_cast<const std::uint8_t*>(bytes_.data()) + used_;
        used_ += 16;
        return taken;
    }

private:
    std::string bytes_;
    std::size_t used_ = 0;
    std::uint64_t forks_ = 0;
};

}  // namespace

std::string newUpperUuid() {
    static const bool watchingForks = [] {
        pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)watchingForks;
    thread_local RandomBlock block;
    std::uint8_t raw[16];
    std::memcpy(raw, block.take16(), sizeof raw);
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);  // version 4
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof raw; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[raw[i] >> 4];
        text += digits[raw[i] & 0x0f];
    }
    return text;
}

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

}  // namespace tamzil::bus::BusConnectionSupport
