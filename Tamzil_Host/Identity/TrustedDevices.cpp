// TrustedDevices: the published list of paired phones, its file, and the ordered writes that change both.
#include "Tamzil_Host/Identity/TrustedDevices.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/DamagedFile.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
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

// What tells one state of the file from another, whoever wrote it: its identity (a restored
// copy is another file), its size and its times (the change time cannot be set back).
struct TrustedFileFacts {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    friend bool operator==(const TrustedFileFacts&, const TrustedFileFacts&) = default;
};

std::int64_t nanoseconds(const timespec& time) { return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

// Throws ReadError when the file's name cannot be looked at.
TrustedFileFacts factsOf(const std::filesystem::path& file) {
    struct stat facts {};
    if (::stat(file.c_str(), &facts) != 0) {
        if (errno == ENOENT) return {};
        readFailed("cannot look at", file, errno);
    }
    return {true, facts.st_dev, facts.st_ino, facts.st_size, nanoseconds(facts.st_mtim), nanoseconds(facts.st_ctim)};
}

}  // namespace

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

// What the list's readers and its write lane share. The lane's work holds it, so a write
// that ends after the list's owner has gone still has what it uses.
// What readers see: the entries as the file holds them, and the devices whose revocation
// is being written (each with the number of revocations under way), trusted by no one.
struct TrustedDevicesListing {
    std::map<std::string, TrustedDevices::Entry> entries;
    std::map<std::string, int> revoking;

    const TrustedDevices::Entry* trusted(const std::string& deviceId) const {
        const auto found = entries.find(deviceId);
        if (found == entries.end() || revoking.contains(deviceId)) return nullptr;
        return &found->second;
    }
};

struct TrustedDevicesState {
    using Entry = TrustedDevices::Entry;
    using Listing = TrustedDevicesListing;

    TrustedDevicesState(std::filesystem::path file, IdentityLog log) : file(std::move(file)), log(std::move(log)) {}

    const std::filesystem::path file;
    const IdentityLog log;
    // Taken only by the lane's reading of the file, until it has been read once.
    std::mutex loadMutex;
    // A reading of the file is queued on the lane and has not ended.
    std::atomic<bool> loadQueued = false;
    // Short: the published list is swapped or copied under it, never written to disk under it.
    std::mutex publishMutex;
    std::shared_ptr<const Listing> listing;
    // The entries as last written (or read); changed on the write lane only, once loaded.
    std::map<std::string, Entry> written;
    // The file as this host last read or wrote it; none when unknown. On the write lane only.
    std::optional<TrustedFileFacts> seen;
    // A look at the file is queued on the lane; a failed look was logged (said once until one passes).
    std::atomic<bool> checkQueued = false;
    bool checkFailureLogged = false;
    // When the reading now queued was asked (TimerClock's count); the late read was logged.
    std::atomic<platform::TimerClock::rep> loadAskedAt = 0;
    std::atomic<bool> lateReadLogged = false;
    std::mutex observersMutex;
    std::vector<TrustedDevices::TrustEndedObserver> observers;
    std::vector<TrustedDevices::TrustEndedObserver> revocationObservers;

    std::shared_ptr<const Listing> current() {
        std::lock_guard lock(publishMutex);
        return listing;
    }

    // Publishes a copy of the list changed by change.
    template <class Change>
    void publish(Change&& change) {
        std::lock_guard lock(publishMutex);
        auto next = listing ? std::make_shared<Listing>(*listing) : std::make_shared<Listing>();
        change(*next);
        listing = std::move(next);
    }

    void markRevoking(const std::string& deviceId) {
        publish([&](Listing& next) { ++next.revoking[deviceId]; });
    }
    void unmarkRevoking(const std::string& deviceId) {
        publish([&](Listing& next) {
            const auto found = next.revoking.find(deviceId);
            if (found != next.revoking.end() && --found->second == 0) next.revoking.erase(found);
        });
    }

    void tellTrustEnded(const std::string& deviceId, const std::string& userId) { tell(observers, deviceId, userId); }

    // Told under the user the published list names the device under; a device it does not list
    // is trusted by no one already.
    void tellRevocationAsked(const std::string& deviceId) {
        const auto listed = current();
        if (!listed) return;
        const auto found = listed->entries.find(deviceId);
        if (found != listed->entries.end()) tell(revocationObservers, deviceId, found->second.uid);
    }

    // Outside the lock, so an observer may read the list.
    void tell(const std::vector<TrustedDevices::TrustEndedObserver>& which, const std::string& deviceId,
              const std::string& userId) {
        std::vector<TrustedDevices::TrustEndedObserver> told;
        {
            std::lock_guard lock(observersMutex);
            told = which;
        }
        for (const auto& observer : told) observer(deviceId, userId);
    }

    void ensureLoaded();
    bool firstReadLate();
    using EndedTrust = std::vector<std::pair<std::string, std::string>>;
    std::optional<EndedTrust> catchUpWithFile();
    void tellEnded(const EndedTrust& ended) {
        for (const auto& [deviceId, userId] : ended) tellTrustEnded(deviceId, userId);
    }
    void readFile(std::map<std::string, Entry>& loaded);
    void keepPairable(const std::vector<Entry>& decoded, std::map<std::string, Entry>& loaded);
    void moveAside(const std::string& reason);
};

namespace {

// How one change's write went, filled on the lane by its work and read by its report.
struct TrustedChangeOutcome {
    // Devices the file no longer listed when it was looked at before the write.
    TrustedDevicesState::EndedTrust endedOutside;
    bool written = false;
    std::optional<std::string> failure;  // the whole description, for the host's log
    std::optional<std::string> endedUser;
    // A checked revocation: its check's refusal, or that it passed and the device was marked.
    std::exception_ptr refused;
    bool marked = false;
};

std::string encodeList(const std::map<std::string, TrustedDevices::Entry>& entries) {
    auto array = nlohmann::json::array();
    for (const auto& entry : sortedByPairingTime(entries)) {
        // nlohmann::json objects keep their keys sorted, as the file wants them.
        array.push_back({{"deviceId", entry.deviceId},
                         {"publicKey", entry.publicKey},
                         {"label", entry.label},
                         {"uid", entry.uid},
                         {"pairedAt", TrustedDevices::formatTime(entry.pairedAt)}});
    }
    return array.dump(2);
}

// On the lane: the disk work of one change, outside every lock a reader takes.
void writeList(TrustedDevicesState& state, const std::map<std::string, TrustedDevices::Entry>& next,
               TrustedChangeOutcome& outcome) {
    try {
        platform::AtomicFile::createDirectories(state.file.parent_path(), 0700);
        platform::AtomicFile::write(state.file, encodeList(next), 0600);
    } catch (const std::exception& failure) {
        outcome.failure = failure.what();
        return;
    }
    state.written = next;
    outcome.written = true;
    try {
        state.seen = factsOf(state.file);
    } catch (const TrustedDevices::ReadError&) {
        state.seen.reset();  // read again at the next look
    }
}

constexpr const char* persistFailedText = "failed to persist authorized_keys.json: ";

std::string boundText() { return std::to_string(TrustedDevices::writeBound.count()) + " s"; }

// Where the lane hands a change's end (or the bound's) to the coroutine waiting for it. The
// coroutine owns the channel and closes the slot before it lets the channel go.
struct TrustedWriteEnd {
    bool pastBound = false;
    std::exception_ptr failure;
};
using TrustedWriteEndChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TrustedWriteEnd)>;
struct TrustedWriteEndSlot {
    std::mutex mutex;
    TrustedWriteEndChannel* channel = nullptr;

    void hand(TrustedWriteEnd end) {
        const std::lock_guard lock(mutex);
        if (channel != nullptr) channel->try_send(boost::system::error_code{}, std::move(end));
    }
    void close() {
        const std::lock_guard lock(mutex);
        channel = nullptr;
    }
};

}  // namespace

std::string TrustedDevices::withoutHostPaths(std::string text, const std::filesystem::path& file) {
    const auto replaceAll = [&text](const std::string& from, const std::string& to) {
        if (from.empty()) return;
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    const std::string folder = file.parent_path().string();
    replaceAll(folder + "/", "");
    replaceAll(folder, "the state folder");
    if (file.parent_path().has_parent_path()) replaceAll(file.parent_path().parent_path().string(), "the home folder");
    return text;
}

TrustedDevices::TrustedDevices(std::filesystem::path file, IdentityLog log)
    : state_(std::make_shared<TrustedDevicesState>(std::move(file), std::move(log))),
      gate_(std::make_shared<platform::DiskWriteReportGate>()) {
    queueLoad();
}

TrustedDevices::~TrustedDevices() { gate_->end(); }

const std::filesystem::path& TrustedDevices::fileURL() const { return state_->file; }

bool TrustedDevices::isPairableDeviceId(const std::string& deviceId) {
    if (deviceId.size() > maxDeviceIdBytes || !bus::BusSubjects::isPlainToken(deviceId)) return false;
    bool visible = true;
    platform::UnicodeText::forEachCodePoint(deviceId, [&visible](int codePoint, std::string_view) {
        if (codePoint >= 0 && platform::UnicodeText::isInvisibleFormatting(static_cast<char32_t>(codePoint)))
            visible = false;
    });
    return visible;
}

bool TrustedDevices::isPairablePublicKey(const std::string& publicKey) {
    return !publicKey.empty() && platform::base64Decode(publicKey).has_value();
}

void TrustedDevices::load() {
    auto ended = std::make_shared<std::promise<void>>();
    auto loaded = ended->get_future();
    lane_.post([state = state_] { state->ensureLoaded(); },
               [ended](std::exception_ptr failure) { failure ? ended->set_exception(failure) : ended->set_value(); });
    loaded.get();
}

// The list is read on the lane, before any write asked after it, never on a reader's thread.
void TrustedDevices::queueLoad() {
    if (state_->loadQueued.exchange(true)) return;
    state_->loadAskedAt = platform::TimerClock::now().time_since_epoch().count();
    lane_.post([state = state_] {
        try {
            state->ensureLoaded();
        } catch (const ReadError&) {
            // logged by the load; the next reader queues it again
        }
        state->loadQueued = false;
    });
}

std::shared_ptr<const TrustedDevicesListing> TrustedDevices::readableListing() {
    auto listing = state_->current();
    if (listing) return listing;
    queueLoad();
    const bool late = state_->firstReadLate();
    throw bus::BusError::application(late ? readLateText : notReadYetText, bus::BusErrorCode::unavailable);
}

std::optional<TrustedDevices::Entry> TrustedDevices::entry(const std::string& deviceId) {
    const auto listing = readableListing();
    const auto* found = listing->trusted(deviceId);
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::optional<TrustedDevices::Entry> TrustedDevices::listedEntry(const std::string& deviceId) {
    const auto listing = readableListing();
    const auto found = listing->entries.find(deviceId);
    if (found == listing->entries.end()) return std::nullopt;
    return found->second;
}

std::vector<TrustedDevices::Entry> TrustedDevices::entriesByPairingTime() {
    const auto listing = readableListing();
    auto trusted = listing->entries;
    for (const auto& [deviceId, count] : listing->revoking) trusted.erase(deviceId);
    return sortedByPairingTime(trusted);
}

bool TrustedDevices::isTrusted(const std::string& deviceId, const std::string& userId) {
    const auto listing = state_->current();
    if (!listing) {
        queueLoad();
        return false;  // a failed read is logged by the load
    }
    const auto* found = listing->trusted(deviceId);
    return found != nullptr && found->uid == userId;
}

bool TrustedDevices::isUnpaired(const std::string& deviceId, const std::string& userId) {
    const auto listing = state_->current();
    if (!listing) {
        queueLoad();
        return false;
    }
    const auto found = listing->entries.find(deviceId);
    return found == listing->entries.end() || found->second.uid != userId;
}

void TrustedDevices::observeTrustEnded(TrustEndedObserver observer) {
    std::lock_guard lock(state_->observersMutex);
    state_->observers.push_back(std::move(observer));
}

void TrustedDevices::observeRevocationAsked(TrustEndedObserver observer) {
    std::lock_guard lock(state_->observersMutex);
    state_->revocationObservers.push_back(std::move(observer));
}

// The lane reads the list first if it has not been read, then writes after every change asked
// before. The report runs on the lane while this object stands; ended is told in any case.
std::shared_ptr<platform::DiskWriteLane::Ticket> TrustedDevices::postChange(Change change, const Entry& entry,
                                                                            std::function<void(std::exception_ptr)> ended,
                                                                            std::shared_ptr<CheckedRevoke> checked) {
    // A checked revocation ends the trust once its check has passed, on the lane.
    const bool markedNow = change == Change::revoke && !checked;
    if (markedNow) {
        state_->markRevoking(entry.deviceId);
        state_->tellRevocationAsked(entry.deviceId);
    }
    auto outcome = std::make_shared<TrustedChangeOutcome>();
    auto work = [state = state_, change, entry, outcome, checked] {
        using EndedTrust = TrustedDevicesState::EndedTrust;
        state->ensureLoaded();
        // The list is the file's: what was changed in it from outside is taken in first, so no
        // write puts back an entry the file no longer has.
        try {
            outcome->endedOutside = state->catchUpWithFile().value_or(EndedTrust());
        } catch (const ReadError& failure) {
            outcome->failure = std::string("it could not be read again before its write (") + failure.what() +
                               "); nothing was changed";
            return;
        }
        auto next = state->written;
        if (change == Change::revoke) {
            const auto found = next.find(entry.deviceId);
            if (found == next.end()) return;  // unknown: nothing is written
            if (checked) {
                checked->listed = true;
                try {
                    checked->check(found->second);
                } catch (...) {
                    outcome->refused = std::current_exception();
                    return;
                }
                state->markRevoking(entry.deviceId);
                state->tellRevocationAsked(entry.deviceId);
                outcome->marked = true;
            }
            outcome->endedUser = found->second.uid;
            next.erase(found);
        } else {
            // Paired again under another account: its trust under the former one ends.
            const auto former = next.find(entry.deviceId);
            if (former != next.end() && former->second.uid != entry.uid) outcome->endedUser = former->second.uid;
            next[entry.deviceId] = entry;
        }
        writeList(*state, next, *outcome);
        if (outcome->marked && outcome->written && checked->written) checked->written();
    };
    auto report = [state = state_, gate = gate_, change, entry, outcome, markedNow,
                   ended = std::move(ended)](std::exception_ptr unread) {
        gate->run([&] {
            // A list that could not be read stays unpublished: readers go on saying so.
            if (!unread) state->publish([&](TrustedDevicesState::Listing& next) { next.entries = state->written; });
            if (markedNow || outcome->marked) state->unmarkRevoking(entry.deviceId);
            state->tellEnded(outcome->endedOutside);
            if (outcome->failure) {
                state->log.system(trustedDevicesCategory, IdentityLog::Type::error, persistFailedText + *outcome->failure);
                return;
            }
            if (!outcome->written) return;
            state->log.system(trustedDevicesCategory, IdentityLog::Type::info,
                              change == Change::revoke ? "revoked device " + entry.deviceId
                                                       : "paired device " + entry.deviceId + " (" + entry.label + ")");
            if (outcome->endedUser) state->tellTrustEnded(entry.deviceId, *outcome->endedUser);
        });
        std::exception_ptr failure = unread ? unread : outcome->refused;
        if (outcome->failure)
            failure = std::make_exception_ptr(PersistError(persistFailedText + withoutHostPaths(*outcome->failure, state->file)));
        ended(failure);
    };
    return lane_.post(std::move(work), std::move(report));
}

void TrustedDevices::checkFile() {
    if (state_->checkQueued.exchange(true)) return;
    auto ended = std::make_shared<std::optional<TrustedDevicesState::EndedTrust>>();
    auto work = [state = state_, ended] {
        state->checkQueued = false;
        if (!state->current()) return;  // the first read is still to come
        try {
            *ended = state->catchUpWithFile();
            state->checkFailureLogged = false;
        } catch (const ReadError& failure) {
            if (!std::exchange(state->checkFailureLogged, true))
                state->log.system(trustedDevicesCategory, IdentityLog::Type::error,
                                  std::string("authorized_keys.json not looked at again: ") + failure.what());
        }
    };
    auto report = [state = state_, gate = gate_, ended](std::exception_ptr) {
        gate->run([&] {
            if (!*ended) return;  // as last seen, or not looked at
            state->publish([&](TrustedDevicesState::Listing& next) { next.entries = state->written; });
            state->tellEnded(**ended);
        });
    };
    lane_.post(std::move(work), std::move(report));
}

boost::asio::awaitable<void> TrustedDevices::watchFile() {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        platform::Timer tick(executor, fileCheckTimerName, fileCheckInterval);
        co_await tick.async_wait(boost::asio::use_awaitable);
        if (!state_->current()) state_->firstReadLate();
        checkFile();
    }
}

void TrustedDevices::waitForChange(Change change, const Entry& entry) {
    auto ended = std::make_shared<std::promise<std::exception_ptr>>();
    auto outcome = ended->get_future();
    postChange(change, entry, [ended](std::exception_ptr failure) { ended->set_value(failure); });
    if (const auto failure = outcome.get()) std::rethrow_exception(failure);
}

// The bound races the write without an awaitable operator: the caller may run on a pool of
// several threads, where a cancellation slot shared by the race's branches would be touched
// from two threads at once. The timer hands its end through the same slot instead.
boost::asio::awaitable<void> TrustedDevices::awaitChange(Change change, Entry entry, std::shared_ptr<CheckedRevoke> checked) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    TrustedWriteEndChannel channel(executor, 1);
    const auto slot = std::make_shared<TrustedWriteEndSlot>();
    slot->channel = &channel;
    const auto ticket =
        postChange(change, entry, [slot](std::exception_ptr failure) { slot->hand({false, failure}); }, checked);
    platform::Timer bound(executor, writeBoundTimerName, writeBound);
    bound.async_wait([slot](const boost::system::error_code& error) {
        if (!error) slot->hand({true, nullptr});
    });
    auto onNoSlot = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
    auto receive = channel.async_receive(std::move(onNoSlot));
    auto [error, end] = co_await std::move(receive);
    slot->close();
    bound.cancel();
    if (error) throw boost::system::system_error(error);
    if (end.failure) std::rethrow_exception(end.failure);
    if (!end.pastBound) co_return;
    // A change whose turn had not come is never made: its caller is told it was not.
    if (ticket->withdraw()) {
        if (change == Change::revoke && !checked) state_->unmarkRevoking(entry.deviceId);
        throw PersistError(std::string(persistFailedText) + "an earlier write of it in the state folder has not ended within " +
                           boundText() + "; nothing was changed");
    }
    throw PersistError(std::string(persistFailedText) + "its write in the state folder has not ended within " + boundText() +
                       "; the change takes effect only if that write ends");
}

void TrustedDevices::refuseUnpairable(const Entry& entry) {
    if (!isPairableDeviceId(entry.deviceId)) throw UnpairableDeviceId(unpairableDeviceIdText);
}

boost::asio::awaitable<void> TrustedDevices::awaitAdd(Entry entry) {
    refuseUnpairable(entry);
    auto change = awaitChange(Change::add, std::move(entry));
    co_await std::move(change);
}

boost::asio::awaitable<void> TrustedDevices::awaitRevoke(std::string deviceId) {
    Entry revoked;
    revoked.deviceId = std::move(deviceId);
    auto change = awaitChange(Change::revoke, std::move(revoked));
    co_await std::move(change);
}

boost::asio::awaitable<bool> TrustedDevices::awaitRevokeChecked(std::string deviceId, RevokeCheck check,
                                                                RevokeWritten written) {
    Entry revoked;
    revoked.deviceId = std::move(deviceId);
    auto checked = std::make_shared<CheckedRevoke>();
    checked->check = std::move(check);
    checked->written = std::move(written);
    auto change = awaitChange(Change::revoke, std::move(revoked), checked);
    co_await std::move(change);
    co_return checked->listed;
}

void TrustedDevices::add(const Entry& entry) {
    refuseUnpairable(entry);
    waitForChange(Change::add, entry);
}

void TrustedDevices::revoke(const std::string& deviceId) {
    Entry revoked;
    revoked.deviceId = deviceId;
    waitForChange(Change::revoke, revoked);
}

// The first reading of the file, on the lane (catchUpWithFile reads it again). A file that
// cannot be opened or read now (no free descriptor, a passing I/O error) may be whole: it
// stays, and the next call reads it again.
void TrustedDevicesState::ensureLoaded() {
    if (current()) return;
    std::lock_guard lock(loadMutex);
    if (current()) return;
    std::map<std::string, Entry> loaded;
    // Looked at before it is read: a change made while it is read is seen at the next look.
    std::optional<TrustedFileFacts> facts;
    try {
        facts = factsOf(file);
    } catch (const TrustedDevices::ReadError&) {
        // the reading says why
    }
    readFile(loaded);
    written = loaded;
    seen = facts;
    publish([&](Listing& next) { next.entries = std::move(loaded); });
}

// Said once per process, with the file's path: a reading asked that long ago has not ended
// (a state disk that does not answer); readers are told so in place of "try again".
bool TrustedDevicesState::firstReadLate() {
    if (!loadQueued) return false;
    const platform::TimerClock::time_point asked{platform::TimerClock::duration(loadAskedAt.load())};
    if (platform::TimerClock::now() - asked < TrustedDevices::firstReadBound) return false;
    if (!lateReadLogged.exchange(true))
        log.system(trustedDevicesCategory, IdentityLog::Type::error,
                   "authorized_keys.json not read within " + std::to_string(TrustedDevices::firstReadBound.count()) +
                       " s: its read of " + file.string() + " has not ended; signed calls are refused until it does");
    return true;
}

// On the lane, once the list has been read: when the file is no longer as this host last read
// or wrote it (edited, restored from an older copy, removed), it is read again and becomes the
// list. Answers the devices whose trust that ended (under the user they were listed under);
// none when the file is as last seen. Throws ReadError when the file cannot be looked at or
// read now; nothing is changed then.
std::optional<TrustedDevicesState::EndedTrust> TrustedDevicesState::catchUpWithFile() {
    const auto facts = factsOf(file);
    if (seen && *seen == facts) return std::nullopt;
    std::map<std::string, Entry> loaded;
    if (facts.present) readFile(loaded);
    EndedTrust ended;
    for (const auto& [deviceId, former] : written) {
        const auto now = loaded.find(deviceId);
        if (now != loaded.end() && now->second.uid == former.uid) continue;
        ended.emplace_back(deviceId, former.uid);
        log.system(trustedDevicesCategory, IdentityLog::Type::info,
                   "device " + deviceId + " is no longer in authorized_keys.json as changed outside the host; its trust ended");
    }
    written = std::move(loaded);
    seen = facts;
    return ended;
}

void TrustedDevicesState::readFile(std::map<std::string, Entry>& loaded) {
    std::error_code error;
    if (!std::filesystem::exists(file, error) && !error) {
        log.system(trustedDevicesCategory, IdentityLog::Type::info, "no authorized_keys at " + file.string() + " — starting empty");
        return;
    }
    std::string bytes;
    try {
        if (error) throw TrustedDevices::ReadError("cannot look at " + file.string() + ": " + error.message());
        bytes = readWholeFile(file);
    } catch (const TrustedDevices::ReadError& failure) {
        log.system(trustedDevicesCategory, IdentityLog::Type::error, std::string("authorized_keys.json not loaded: ") + failure.what());
        throw TrustedDevices::ReadError(TrustedDevices::withoutHostPaths(failure.what(), file));
    }
    const auto decoded = decodeEntries(bytes);
    if (!decoded) {
        moveAside("is unreadable");
        return;
    }
    keepPairable(*decoded, loaded);
    log.system(trustedDevicesCategory, IdentityLog::Type::info,
               "loaded " + std::to_string(loaded.size()) + " trusted device(s) from " + file.string());
}

// A device listed twice keeps its last entry. An entry the pairing request would refuse (an id
// that would share another device's subjects, have its own refused or look like another in the
// prompt; a key that is empty or not Base64) is not trusted; the line names it escaped.
void TrustedDevicesState::keepPairable(const std::vector<Entry>& decoded, std::map<std::string, Entry>& loaded) {
    for (const auto& entry : decoded) {
        const bool pairableId = TrustedDevices::isPairableDeviceId(entry.deviceId);
        if (pairableId && TrustedDevices::isPairablePublicKey(entry.publicKey)) {
            loaded[entry.deviceId] = entry;
            continue;
        }
        const auto shown = nlohmann::json(entry.deviceId).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        const std::string fault = pairableId ? ", whose public key is empty or not Base64" : ", whose id cannot be paired";
        log.system(trustedDevicesCategory, IdentityLog::Type::error,
                   "authorized_keys.json lists device " + shown + fault + "; set aside until it pairs again");
    }
}

// Keeps a damaged file under another name, so that the next pairing cannot
// overwrite the only copy of the list.
void TrustedDevicesState::moveAside(const std::string& reason) {
    std::filesystem::path aside;
    try {
        aside = platform::DamagedFile::moveAside(file);
    } catch (const std::system_error& error) {
        log.system(trustedDevicesCategory, IdentityLog::Type::error,
                   "authorized_keys.json " + reason + " and could not be moved aside (" + error.code().message() +
                       "); starting empty");
        return;
    }
    log.system(trustedDevicesCategory, IdentityLog::Type::error,
               "authorized_keys.json " + reason + "; kept as " + aside.string() + ", starting empty");
}

}  // namespace tamzil::identity
