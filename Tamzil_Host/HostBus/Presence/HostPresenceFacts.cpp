// Registration, battery and activity facts of the presence record, and the build description.
#include "Tamzil_Host/HostBus/Presence/HostPresenceFacts.hpp"

#include "Platform/SystemFacts/ComputerName.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>

namespace tamzil::hostbus {
namespace {

std::string utcTimestamp(std::time_t seconds) {
    std::tm parts{};
    if (::gmtime_r(&seconds, &parts) == nullptr) return "unknown";
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0 ? "unknown" : std::string(text);
}

std::string kernelRelease() {
    utsname names{};
    return ::uname(&names) == 0 ? std::string(names.release) : std::string();
}

}  // namespace

bus::BusPresenceRegistration HostPresenceFacts::registrationRecord(const std::string& configHostName,
                                                                   const host::ApplicationInfo& info) {
    bus::BusPresenceRegistration registration;
    registration.name = platform::ComputerName::userVisibleName().value_or(configHostName);
    registration.os = "macos";  // the value the phones know hosts by
    registration.osVersion = osVersionFrom(kernelRelease());
    registration.model = modelFrom(productNameFile);
    const auto battery = host::NetworkHandlers::readBattery();
    registration.formFactor = battery && battery->is_present() ? "laptop" : "desktop";
    registration.appVersion = info.value(host::ApplicationInfo::shortVersionKey);
    registration.appBuild = info.value(host::ApplicationInfo::buildVersionKey);
    return registration;
}

std::optional<bus::BusPresenceBattery> HostPresenceFacts::batterySnapshot() {
    const auto reading = host::NetworkHandlers::readBattery();
    if (!reading) return std::nullopt;
    return bus::BusPresenceBattery{
        .isPresent = reading->is_present(),
        .levelPercent = reading->level_percent(),
        .isCharging = reading->is_charging(),
        .powerSource = reading->power_source().empty() ? "unknown" : reading->power_source(),
    };
}

bus::BusPresenceActivity HostPresenceFacts::activitySample(const platform::UserIdleTime& source) {
    const auto reading = source.read().value_or(platform::IdleReading{});
    const double idle = std::isfinite(reading.idleSeconds) && reading.idleSeconds > 0 ? std::trunc(reading.idleSeconds) : 0;
    return {.idleSeconds = static_cast<std::int64_t>(std::fmin(idle, 9.0e18)), .displayAsleep = reading.displayAsleep};
}

ActivityKey HostPresenceFacts::activityKey(const bus::BusPresenceActivity& sample) {
    return {.away = sample.idleSeconds >= awayAfterIdleSeconds, .displayAsleep = sample.displayAsleep};
}

std::string HostPresenceFacts::buildDescription(const host::ApplicationInfo& info, const std::filesystem::path& executable) {
    struct stat status {};
    const std::string linked = ::stat(executable.c_str(), &status) == 0 ? utcTimestamp(status.st_mtim.tv_sec) : "unknown";
    return "v" + info.value(host::ApplicationInfo::shortVersionKey).value_or("?") + "(" +
           info.value(host::ApplicationInfo::buildVersionKey).value_or("?") + ") linked " + linked;
}

std::string HostPresenceFacts::osVersionFrom(std::string_view release) {
    long long parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        if (at >= release.size() || release[at] < '0' || release[at] > '9') break;
        long long value = 0;
        for (; at < release.size() && release[at] >= '0' && release[at] <= '9'; ++at)
            value = std::min(value * 10 + (release[at] - '0'), 999'999'999LL);
        parts[part] = value;
        if (at >= release.size() || release[at] != '.') break;
        ++at;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string HostPresenceFacts::modelFrom(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const auto nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
    std::string model;
    platform::UnicodeText::forEachCodePoint(raw, [&model](int codePoint, std::string_view bytes) {
        model += codePoint < 0 ? std::string_view("\xEF\xBF\xBD") : bytes;
    });
    return std::string(platform::UnicodeText::trimWhitespaceAndNewlines(model));
}

}  // namespace tamzil::hostbus
