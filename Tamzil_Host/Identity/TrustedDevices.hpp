#pragma once

#include "Tamzil_Host/Identity/IdentityLog.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::identity {

// The paired phones, kept in authorized_keys.json in the support folder. A class
// guarded by one lock: every operation is one visit, so a lookup followed by a
// change cannot interleave with another caller's change.
class TrustedDevices {
public:
    struct Entry {
        std::string deviceId;
        // Standard Base64 of the raw 64-byte P-256 key.
        std::string publicKey;
        std::string label;
        std::string uid;
        // Whole seconds.
        std::chrono::sys_seconds pairedAt;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // A change that could not be written to disk; the list in memory is left as before.
    class PersistError : public std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // The file exists but could not be opened or read; nothing was changed,
    // and the next call tries again.
    class ReadError : public std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // A device that cannot be paired under its id: holding white space, a control character or a
    // subject separator (or wildcard), it would share the subjects of another device of the user,
    // or have its own stream subjects refused.
    class UnpairableDeviceId : public std::invalid_argument {
        using std::invalid_argument::invalid_argument;
    };

    static constexpr const char* fileName = "authorized_keys.json";
    static constexpr const char* unpairableDeviceIdText =
        "device id holds white space, a control character, '.', '*' or '>' and cannot be paired";

    // The one rule of every door (pairing request, QR redemption, the list read at start, status):
    // true when the id is a plain subject token, so no two such ids share a device's subjects and
    // every subject naming it passes the subject checks.
    static bool isPairableDeviceId(const std::string& deviceId);

    TrustedDevices(std::filesystem::path file, IdentityLog log);

    const std::filesystem::path& fileURL() const { return file_; }

    // Reads the file once per process; later calls return at once. Every
    // operation loads first, and throws ReadError while the file cannot be read.
    // An entry whose id is not pairable is logged and left out: that device pairs
    // again under a proper id, and the next write of the list drops the entry.
    void load();
    std::optional<Entry> entry(const std::string& deviceId);
    // All entries, oldest pairing first.
    std::vector<Entry> entriesByPairingTime();
    // Replaces or adds the entry and writes the file. Throws PersistError, and
    // UnpairableDeviceId for an id that is not pairable, leaving the list as it was.
    // An entry that moves the device to another user ends its trust under the former one.
    void add(const Entry& entry);
    // Removes the entry and writes the file; an unknown id changes nothing.
    // Throws PersistError. Once written, the trust-ended observers hear of it.
    void revoke(const std::string& deviceId);

    // Whether the device is paired under the user now; false while the list cannot be read.
    // The feeds a device gets ask this where their data leaves.
    bool isTrusted(const std::string& deviceId, const std::string& userId);
    // Told (device id, the user it was paired under) each time a device's trust ends (a revoke,
    // or an add under another user), once the list is written and outside the lock; it may
    // call back into the list.
    using TrustEndedObserver = std::function<void(const std::string& deviceId, const std::string& userId)>;
    void observeTrustEnded(TrustEndedObserver observer);

    // ISO 8601 in UTC with whole seconds and "Z"; nullopt for any other form.
    static std::optional<std::chrono::sys_seconds> parseTime(const std::string& text);
    static std::string formatTime(std::chrono::sys_seconds time);

private:
    void loadLocked();
    void persistLocked(const std::map<std::string, Entry>& entries);
    void moveAside(const std::string& reason);
    void keepPairable(const std::vector<Entry>& decoded);
    void tellTrustEnded(std::unique_lock<std::mutex>& lock, const std::string& deviceId, const std::string& userId);

    std::filesystem::path file_;
    IdentityLog log_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    bool loaded_ = false;
    std::vector<TrustEndedObserver> trustEndedObservers_;
};

}  // namespace tamzil::identity
