#include "Tamzil_Host/Identity/TrustedDevices.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/DamagedFile.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace tamzil::identity {

namespace {

constexpr const char* trustedDevicesCategory = "trusted-devices";

[[noreturn]] void readFailed(const char* step, const std::filesystem::path& file, int error) {
    throw TrustedDevices::ReadError(std::string(step) + " " + file.string() + ": " + std::strerror(error));
}

// The file's bytes; a file that cannot be opened or read throws ReadError.
std::string readWholeFile(const std::filesystem::path& file) {
    std::optional<std::string> bytes;
    try {
        bytes = platform::AtomicFile::readIfPresent(file);
    } catch (const std::system_error& failure) {
        throw TrustedDevices::ReadError(failure.what());
    }
    if (!bytes) readFailed("cannot open", file, ENOENT);
    return std::move(*bytes);
}

std::optional<std::vector<TrustedDevices::Entry>> decodeEntries(const std::string& bytes) {
    const auto array = platform::BoundedJson::parse(bytes).value_or(nlohmann::json());
    if (array.is_discarded() || !array.is_array()) return std::nullopt;
    std::vector<TrustedDevices::Entry> entries;
    for (const auto& object : array) {
        if (!object.is_object()) return std::nullopt;
        TrustedDevices::Entry entry;
        for (const auto& [key, field] : {std::pair{"deviceId", &entry.deviceId}, {"publicKey", &entry.publicKey},
                                         {"label", &entry.label}, {"uid", &entry.uid}}) {
            const auto it = object.find(key);
            if (it == object.end() || !it->is_string()) return std::nullopt;
            *field = it->get<std::string>();
        }
        const auto pairedAt = object.find("pairedAt");
        if (pairedAt == object.end() || !pairedAt->is_string()) return std::nullopt;
        const auto time = TrustedDevices::parseTime(pairedAt->get<std::string>());
        if (!time) return std::nullopt;
        entry.pairedAt = *time;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<TrustedDevices::Entry> sortedByPairingTime(const std::map<std::string, TrustedDevices::Entry>& entries) {
    std::vector<TrustedDevices::Entry> sorted;
    for (const auto& [id, entry] : entries) sorted.push_back(entry);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.pairedAt < b.pairedAt; });
    return sorted;
}

}  // namespace

TrustedDevices::TrustedDevices(std::filesystem::path file, IdentityLog log) : file_(std::move(file)), log_(std::move(log)) {}

std::optional<std::chrono::sys_seconds> TrustedDevices::parseTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &year, &month, &day, &hour, &minute, &second, &consumed) != 6 ||
        consumed != 20)
        return std::nullopt;
    for (const std::size_t digit : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (text[digit] < '0' || text[digit] > '9') return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

std::string TrustedDevices::formatTime(std::chrono::sys_seconds time) {
    const auto days = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss clock(time - days);
    char buffer[96];  // room for any value of each field, so nothing is ever cut
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return buffer;
}

void TrustedDevices::load() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

std::optional<TrustedDevices::Entry> TrustedDevices::entry(const std::string& deviceId) {
    std::lock_guard lock(mutex_);
    loadLocked();
    const auto it = entries_.find(deviceId);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<TrustedDevices::Entry> TrustedDevices::entriesByPairingTime() {
    std::lock_guard lock(mutex_);
    loadLocked();
    return sortedByPairingTime(entries_);
}

bool TrustedDevices::isPairableDeviceId(const std::string& deviceId) { return bus::BusSubjects::isPlainToken(deviceId); }

void TrustedDevices::add(const Entry& entry) {
    if (!isPairableDeviceId(entry.deviceId)) throw UnpairableDeviceId(unpairableDeviceIdText);
    std::unique_lock lock(mutex_);
    loadLocked();
    // Paired again under another account: its trust under the former one ends.
    const auto former = entries_.find(entry.deviceId);
    const auto formerUser = former != entries_.end() && former->second.uid != entry.uid
                                ? std::optional<std::string>(former->second.uid)
                                : std::nullopt;
    auto changed = entries_;
    changed[entry.deviceId] = entry;
    persistLocked(changed);
    entries_ = std::move(changed);
    log_.system(trustedDevicesCategory, IdentityLog::Type::info, "paired device " + entry.deviceId + " (" + entry.label + ")");
    if (formerUser) tellTrustEnded(lock, entry.deviceId, *formerUser);
}

void TrustedDevices::revoke(const std::string& deviceId) {
    std::unique_lock lock(mutex_);
    loadLocked();
    const auto found = entries_.find(deviceId);
    if (found == entries_.end()) return;
    const std::string userId = found->second.uid;
    auto changed = entries_;
    changed.erase(deviceId);
    persistLocked(changed);
    entries_ = std::move(changed);
    log_.system(trustedDevicesCategory, IdentityLog::Type::info, "revoked device " + deviceId);
    tellTrustEnded(lock, deviceId, userId);
}

// Outside the lock, so that an observer may ask the list again.
void TrustedDevices::tellTrustEnded(std::unique_lock<std::mutex>& lock, const std::string& deviceId,
                                    const std::string& userId) {
    const auto observers = trustEndedObservers_;
    lock.unlock();
    for (const auto& observer : observers) observer(deviceId, userId);
}

bool TrustedDevices::isTrusted(const std::string& deviceId, const std::string& userId) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (const ReadError&) {
        return false;  // logged by the load
    }
    const auto found = entries_.find(deviceId);
    return found != entries_.end() && found->second.uid == userId;
}

void TrustedDevices::observeTrustEnded(TrustEndedObserver observer) {
    std::lock_guard lock(mutex_);
    trustEndedObservers_.push_back(std::move(observer));
}

void TrustedDevices::loadLocked() {
    if (loaded_) return;
    std::error_code error;
    if (!std::filesystem::exists(file_, error) && !error) {
        loaded_ = true;
        log_.system(trustedDevicesCategory, IdentityLog::Type::info, "no authorized_keys at " + file_.string() + " — starting empty");
        return;
    }
    // A file that cannot be opened or read now (no free descriptor, a passing
    // I/O error) may be whole: it stays, and the next call reads it again.
    std::string bytes;
    try {
        if (error) throw ReadError("cannot look at " + file_.string() + ": " + error.message());
        bytes = readWholeFile(file_);
    } catch (const ReadError& failure) {
        log_.system(trustedDevicesCategory, IdentityLog::Type::error, std::string("authorized_keys.json not loaded: ") + failure.what());
        throw;
    }
    loaded_ = true;
    const auto decoded = decodeEntries(bytes);
    if (!decoded) {
        moveAside("is unreadable");
        return;
    }
    keepPairable(*decoded);
    log_.system(trustedDevicesCategory, IdentityLog::Type::info,
                "loaded " + std::to_string(entries_.size()) + " trusted device(s) from " + file_.string());
}

// A device listed twice keeps its last entry. An id that is not pairable would share another
// device's subjects or have its own refused, so it is not trusted; the line names it escaped.
void TrustedDevices::keepPairable(const std::vector<Entry>& decoded) {
    for (const auto& entry : decoded) {
        if (isPairableDeviceId(entry.deviceId)) {
            entries_[entry.deviceId] = entry;
            continue;
        }
        const auto shown = nlohmann::json(entry.deviceId).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        log_.system(trustedDevicesCategory, IdentityLog::Type::error,
                    "authorized_keys.json lists device " + shown + ", whose id cannot be paired; set aside until it pairs again");
    }
}

// Keeps a damaged file under another name, so that the next pairing cannot
// overwrite the only copy of the list.
void TrustedDevices::moveAside(const std::string& reason) {
    std::filesystem::path aside;
    try {
        aside = platform::DamagedFile::moveAside(file_);
    } catch (const std::system_error& error) {
        log_.system(trustedDevicesCategory, IdentityLog::Type::error,
                    "authorized_keys.json " + reason + " and could not be moved aside (" + error.code().message() +
                        "); starting empty");
        return;
    }
    log_.system(trustedDevicesCategory, IdentityLog::Type::error,
                "authorized_keys.json " + reason + "; kept as " + aside.string() + ", starting empty");
}

void TrustedDevices::persistLocked(const std::map<std::string, Entry>& entries) {
    auto array = nlohmann::json::array();
    for (const auto& entry : sortedByPairingTime(entries)) {
        // nlohmann::json objects keep their keys sorted, as the file wants them.
        array.push_back({{"deviceId", entry.deviceId},
                         {"publicKey", entry.publicKey},
                         {"label", entry.label},
                         {"uid", entry.uid},
                         {"pairedAt", formatTime(entry.pairedAt)}});
    }
    try {
        platform::AtomicFile::createDirectories(file_.parent_path(), 0700);
        platform::AtomicFile::write(file_, array.dump(2), 0600);
    } catch (const std::exception& failure) {
        log_.system(trustedDevicesCategory, IdentityLog::Type::error,
                    std::string("failed to persist authorized_keys.json: ") + failure.what());
        throw PersistError(std::string("failed to persist authorized_keys.json: ") + failure.what());
    }
}

}  // namespace tamzil::identity
