// The client leases kept in the user defaults so that a phone's watches outlive a restart of the host.
#pragma once

#include "Platform/Files/DiskWriteLane.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// Writes go behind the caller, in the order asked, on the one write lane of their file in this
// process, so no grant or release waits for the disk; an older list (by the generation number
// taken when it was collected) never replaces a newer one, and one not yet begun is dropped
// as a newer one is asked (one pending list, however long the disk hangs). A write that fails
// is logged with what was not stored.
class ClientLeaseStore {
public:
    static constexpr const char* key = "watcher.clientLeases.v2";
    using FailureLog = std::function<void(const std::string& line)>;

    explicit ClientLeaseStore(std::filesystem::path userDefaultsFile, FailureLog failureLog = {});
    // Logs nothing more; writes asked still end on their lane.
    ~ClientLeaseStore();
    ClientLeaseStore(const ClientLeaseStore&) = delete;
    ClientLeaseStore& operator=(const ClientLeaseStore&) = delete;

    // How long a session start waits for the stored list before it goes on without it.
    static constexpr std::chrono::milliseconds loadBound{10'000};
    static constexpr const char* loadBoundTimerName = "client leases read";

    // The stored list, once the writes of the file asked before have ended; nothing when there
    // is none or it does not decode. Blocks the caller (tests).
    std::optional<std::vector<PersistedLease>> load() const;
    // The same read on the file's lane, after the writes asked before it, awaited on the
    // caller's executor within loadBound; past it throws std::runtime_error naming the file.
    boost::asio::awaitable<std::optional<std::vector<PersistedLease>>> awaitLoad() const;
    // The writes of the file asked and not begun yet.
    std::size_t writesWaiting() const;
    // At the quit: waits on the caller's thread until the writes of the file asked before have
    // ended, at most `grace`, so a list a call was answered on is stored before the process goes.
    // False when they had not ended by then.
    bool writesEndWithin(std::chrono::milliseconds grace) const;
    static constexpr std::chrono::milliseconds quitGrace{5'000};
    // Stores `leases` (collected at `generation`); stored entries of users not in
    // `replacedUsers` are kept as they are. Returns at once; never fails.
    void store(std::uint64_t generation, const std::vector<PersistedLease>& leases,
               const std::vector<std::string>& replacedUsers);
    // Removes every stored lease of the device under the user, whoever's session is live.
    // Returns at once; never fails.
    void forgetDevice(const std::string& deviceId, const std::string& userId);

    static std::string encode(const std::vector<PersistedLease>& leases);
    static std::optional<std::vector<PersistedLease>> decode(const std::string& text);
    // The bus user of an owner room ("user.device"), "" when it has no ".".
    static std::string userOfRoom(const std::string& ownerRoom);

    struct Writes;

private:
    void report(const std::string& line) const;

    std::filesystem::path file_;
    FailureLog failureLog_;
    std::string latestListSlot() const;

    std::shared_ptr<Writes> writes_;
    std::shared_ptr<platform::DiskWriteLane> lane_;
    std::shared_ptr<platform::DiskWriteReportGate> gate_;
};

}  // namespace tamzil::watchers
