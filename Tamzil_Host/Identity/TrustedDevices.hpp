// The paired phones: read without waiting on any write, changed in order on a write lane of their own.
#pragma once

#include "Platform/Files/DiskWriteLane.hpp"
#include "Tamzil_Host/Identity/IdentityLog.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::identity {

struct TrustedDevicesState;
struct TrustedDevicesListing;

// The paired phones, kept in authorized_keys.json in the support folder. Readers (every
// signed call, every per-device frame) take the published list as it stands, an immutable
// copy swapped under a short lock, and never wait for a write. Changes are written one at a
// time, in the order asked, on a lane of their own, outside any lock a reader takes; the list
// is published again once each write has ended. The file is the list: a change made to it
// outside the host is taken in before the next write and within a few seconds. A revocation
// ends the device's trust the moment it is asked (no call or frame of the device passes while
// its write is under way); it is kept only once written, and given back if the write fails or
// never begins. A pairing is trusted only once written.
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

    // A change that was not written to disk: it failed, or its write did not end within its
    // bound. The text names the file by its name only, never the host's paths.
    class PersistError : public std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // The file exists but could not be opened or read; nothing was changed,
    // and the next call tries again.
    class ReadError : public std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // A device that cannot be paired under its id: see isPairableDeviceId.
    class UnpairableDeviceId : public std::invalid_argument {
        using std::invalid_argument::invalid_argument;
    };

    static constexpr const char* fileName = "authorized_keys.json";
    static constexpr const char* unpairableDeviceIdText =
        "device id is longer than 128 bytes or holds white space, a control, invisible or direction character, "
        "'.', '*' or '>' and cannot be paired";
    // The approval prompt shows 128 characters of an id; an id of at most 128 bytes is shown
    // whole, and leaves every subject naming it far within the bus's 1,024 bytes.
    static constexpr std::size_t maxDeviceIdBytes = 128;
    // How long a call waits for its change to be written before it is answered without it.
    static constexpr std::chrono::seconds writeBound{5};
    static constexpr const char* writeBoundTimerName = "trusted devices write";

    // The one rule of every door (pairing request, QR redemption, the list read at start, status):
    // a plain subject token (no white space, control character, '.', '*' or '>'), of at most
    // maxDeviceIdBytes, with no invisible or direction character, so that no two such ids share
    // a device's subjects, every subject naming it fits, and the prompt shows it whole as it is.
    static bool isPairableDeviceId(const std::string& deviceId);
    // The rule of the pairing request for a key: not empty, and Base64.
    static bool isPairablePublicKey(const std::string& publicKey);

    // Queues the reading of the file.
    TrustedDevices(std::filesystem::path file, IdentityLog log);
    // Tells nothing more; a write under way ends on its own lane.
    ~TrustedDevices();
    TrustedDevices(const TrustedDevices&) = delete;
    TrustedDevices& operator=(const TrustedDevices&) = delete;

    const std::filesystem::path& fileURL() const;

    // The reading of the file is queued on the list's lane as the object is made, so it never
    // runs on a reader's thread (an I/O thread, say). Until the list has been read, every reader
    // is answered at once as for a list that cannot be read (bus::BusError UNAVAILABLE, see
    // notReadYetText; isTrusted false) and queues the reading again if it failed; a change is made after it. An entry the pairing request would refuse (its id,
    // or its key) is logged and left out: that device pairs again, and the next write of the
    // list drops the entry.
    // Waits on this thread for the list to be read (again, if it could not be): for threads
    // of their own. Throws ReadError.
    void load();
    // What a reader is answered (UNAVAILABLE) while the list has not been read; once a reading
    // has not ended within firstReadBound, the late text, and the log says so once with the path.
    static constexpr const char* notReadYetText = "the trusted device list has not been read yet; try again";
    static constexpr std::chrono::seconds firstReadBound{5};
    static constexpr const char* readLateText =
        "the trusted device list has not been read yet: its read in the state folder has not ended within 5 s; "
        "try again later";
    // The entry of a device trusted now; none while its revocation is being written. Readers of
    // entries throw bus::BusError (UNAVAILABLE) while the list has not been read.
    std::optional<Entry> entry(const std::string& deviceId);
    // The entry as the file lists it, also while its revocation is being written: what a
    // repeated revocation checks its signature against.
    std::optional<Entry> listedEntry(const std::string& deviceId);
    // The devices trusted now, oldest pairing first.
    std::vector<Entry> entriesByPairingTime();

    // Replaces or adds the entry and writes the file; trusted once written. Throws
    // UnpairableDeviceId for an id that is not pairable, ReadError and
    // PersistError; past writeBound (a timer named writeBoundTimerName on the caller's
    // executor) PersistError saying what holds it: a write that had not begun never will, one
    // under way takes effect if it ends. An entry that moves the device to another user ends
    // its trust under the former one.
    boost::asio::awaitable<void> awaitAdd(Entry entry);
    // Removes the entry and writes the file; an unknown id changes nothing. The device is
    // trusted by no one from now on unless the write fails or, past writeBound, had not begun.
    // Throws as awaitAdd. Once written, the trust-ended observers hear of it.
    boost::asio::awaitable<void> awaitRevoke(std::string deviceId);
    // On the list's lane, with the device's entry as the file lists it just before its
    // revocation: throws to refuse it (nothing is changed, and the caller gets that exception).
    using RevokeCheck = std::function<void(const Entry& listed)>;
    // On the lane, once the revocation whose check passed is written.
    using RevokeWritten = std::function<void()>;
    // A revocation decided in one step on the lane: a copy queued behind it finds the device
    // gone. The device's trust ends once its check has passed. True once revoked and written;
    // false when the file no longer lists the device. Throws what check throws, and as awaitAdd.
    boost::asio::awaitable<bool> awaitRevokeChecked(std::string deviceId, RevokeCheck check, RevokeWritten written = {});
    // The same, waiting on this thread for as long as the write takes: for threads of their own.
    void add(const Entry& entry);
    void revoke(const std::string& deviceId);

    // Whether the device is trusted under the user now; false while the list cannot be read.
    // The feeds a device gets ask this where their data leaves.
    bool isTrusted(const std::string& deviceId, const std::string& userId);
    // Whether the device's trust under the user has ended for good: the list is read and does
    // not hold it under the user. False while the list has not been read, and while the device's
    // revocation is being written (it may yet be given back): what is kept for the device
    // (its stored watches) stays until then.
    bool isUnpaired(const std::string& deviceId, const std::string& userId);
    // Told (device id, the user it was paired under) each time a device's trust ends for good (a
    // revocation, an add under another user, or the file no longer listing it), once the list
    // is written or read, on the write lane;
    // it may read the list, and must not wait for a change of it.
    using TrustEndedObserver = std::function<void(const std::string& deviceId, const std::string& userId)>;
    void observeTrustEnded(TrustEndedObserver observer);
    // Told (device id, the user it is listed under) the moment a revocation of a listed device is
    // asked, before its write, on the asking thread: what must stop at once, such as frames
    // waiting to leave, and ask isTrusted from then on, which answers true again if the
    // revocation is given back. It must not wait.
    void observeRevocationAsked(TrustEndedObserver observer);

    // The list is the file's: a change made to it outside the host (an edit, an older copy put
    // back, its removal) is taken in before each write, and at each look. A look is queued on
    // the list's lane (one at a time); a device the file no longer lists loses its trust as by a
    // revocation (logged, and the trust-ended observers are told).
    void checkFile();
    // Looks every fileCheckInterval (a timer named fileCheckTimerName) until cancelled, and
    // says a first read that is late even when no reader asks.
    boost::asio::awaitable<void> watchFile();
    static constexpr std::chrono::seconds fileCheckInterval{2};
    static constexpr const char* fileCheckTimerName = "trusted devices file check";

    // ISO 8601 in UTC with whole seconds and "Z"; nullopt for any other form.
    static std::optional<std::chrono::sys_seconds> parseTime(const std::string& text);
    static std::string formatTime(std::chrono::sys_seconds time);

    // A failure's text with the support folder's path taken out: the file by its name, a
    // temporary beside it by its own, the folder as "the state folder".
    static std::string withoutHostPaths(std::string text, const std::filesystem::path& file);

private:
    enum class Change { add, revoke };
    static void refuseUnpairable(const Entry& entry);
    void queueLoad();
    // The published list; ReadError while it has not been read.
    std::shared_ptr<const TrustedDevicesListing> readableListing();
    // A checked revocation's check, and whether the file listed the device when it ran.
    struct CheckedRevoke {
        RevokeCheck check;
        RevokeWritten written;
        bool listed = false;
    };
    std::shared_ptr<platform::DiskWriteLane::Ticket> postChange(Change change, const Entry& entry,
                                                                std::function<void(std::exception_ptr)> ended,
                                                                std::shared_ptr<CheckedRevoke> checked = nullptr);
    boost::asio::awaitable<void> awaitChange(Change change, Entry entry, std::shared_ptr<CheckedRevoke> checked = nullptr);
    void waitForChange(Change change, const Entry& entry);

    std::shared_ptr<TrustedDevicesState> state_;
    std::shared_ptr<platform::DiskWriteReportGate> gate_;
    platform::DiskWriteLane lane_;
};

}  // namespace tamzil::identity
