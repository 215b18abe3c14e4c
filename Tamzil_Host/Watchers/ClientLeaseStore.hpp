// The client leases kept in the user defaults so that a phone's watches outlive a restart of the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::watchers {

struct PersistedLease {
    std::string token;
    std::string rootDir;
    std::string workspaceData;  // the workspace message's bytes
    std::string ownerRoom;
    std::string busDeviceId;
    std::int64_t expiresAtMs = 0;
};

// Writes are ordered by a generation number taken when the list was collected:
// an older list never replaces a newer one.
class ClientLeaseStore {
public:
    static constexpr const char* key = "watcher.clientLeases.v2";

    explicit ClientLeaseStore(std::filesystem::path userDefaultsFile);

    // The stored list; nothing when there is none or it does not decode.
    std::optional<std::vector<PersistedLease>> load() const;
    // Stores `leases` (collected at `generation`); stored entries of users not in
    // `replacedUsers` are kept as they are. Never fails (a failure is printed).
    void store(std::uint64_t generation, const std::vector<PersistedLease>& leases,
               const std::vector<std::string>& replacedUsers);
    // Removes every stored lease of the device under the user, whoever's session is live.
    // Never fails (a failure is printed).
    void forgetDevice(const std::string& deviceId, const std::string& userId);

    static std::string encode(const std::vector<PersistedLease>& leases);
    static std::optional<std::vector<PersistedLease>> decode(const std::string& text);
    // The bus user of an owner room ("user.device"), "" when it has no ".".
    static std::string userOfRoom(const std::string& ownerRoom);

private:
    std::filesystem::path file_;
    std::mutex writeLock_;
    std::uint64_t writtenGeneration_ = 0;
};

}  // namespace tamzil::watchers
