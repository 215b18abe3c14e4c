// ClientLeaseStore: the JSON form of the persisted client leases and their ordered writes.
#include "Tamzil_Host/Watchers/ClientLeaseStore.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/DiskWriteWait.hpp"
#include "Platform/Files/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace tamzil::watchers {

// What the writes of one store share with its lane: kept by the lane's work, so a write that
// ends after the store has gone still has what it uses.
struct ClientLeaseStore::Writes {
    std::mutex mutex;
    std::uint64_t askedGeneration = 0;
    std::uint64_t writtenGeneration = 0;
    // The leases of the last list this store wrote, by token: what a failed write is told against.
    std::map<std::string, PersistedLease> stored;
};

namespace {

// One lane per defaults file in the process, kept for good: every store of the file writes
// in one order, and a store made later reads after the writes of the earlier ones.
std::shared_ptr<platform::DiskWriteLane> leaseWriteLaneOf(const std::filesystem::path& file) {
    static std::mutex mutex;
    static auto* lanes = new std::map<std::string, std::shared_ptr<platform::DiskWriteLane>>();
    std::lock_guard guard(mutex);
    auto& lane = (*lanes)[file.lexically_normal().string()];
    if (!lane) lane = std::make_shared<platform::DiskWriteLane>();
    return lane;
}

std::string describeLease(const PersistedLease& lease) {
    return "watch " + lease.token + " on " + lease.rootDir + " for device " + lease.busDeviceId;
}

// Which watches a failed write leaves out of the store (they would not come back after a
// restart) and which ended ones it leaves in (they would).
std::string notStoredText(const std::map<std::string, PersistedLease>& stored, const std::vector<PersistedLease>& asked) {
    std::vector<std::string> parts;
    std::set<std::string> askedTokens;
    for (const auto& lease : asked) {
        askedTokens.insert(lease.token);
        if (!stored.contains(lease.token)) parts.push_back(describeLease(lease) + " is not kept for a restart");
    }
    for (const auto& [token, lease] : stored)
        if (!askedTokens.contains(token)) parts.push_back("ended " + describeLease(lease) + " stays stored");
    if (parts.empty()) return "the expiry of " + std::to_string(asked.size()) + " watch(es) is not renewed in the store";
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

ClientLeaseStore::ClientLeaseStore(std::filesystem::path userDefaultsFile, FailureLog failureLog)
    : file_(std::move(userDefaultsFile)), failureLog_(std::move(failureLog)), writes_(std::make_shared<Writes>()),
      lane_(leaseWriteLaneOf(file_)), gate_(std::make_shared<platform::DiskWriteReportGate>()) {}

ClientLeaseStore::~ClientLeaseStore() { gate_->end(); }

void ClientLeaseStore::report(const std::string& line) const {
    if (failureLog_) failureLog_(line);
}

std::string ClientLeaseStore::userOfRoom(const std::string& ownerRoom) {
    const auto dot = ownerRoom.find('.');
    return dot == std::string::npos ? std::string() : ownerRoom.substr(0, dot);
}

std::string ClientLeaseStore::encode(const std::vector<PersistedLease>& leases) {
    auto list = nlohmann::json::array();
    for (const auto& lease : leases)
        list.push_back({{"token", lease.token},
                        {"rootDir", lease.rootDir},
                        {"workspaceData", platform::base64Encode(lease.workspaceData)},
                        {"ownerRoom", lease.ownerRoom},
                        {"busDeviceId", lease.busDeviceId},
                        {"expiresAtMs", lease.expiresAtMs}});
    return list.dump();
}

std::optional<std::vector<PersistedLease>> ClientLeaseStore::decode(const std::string& text) {
    try {
        const auto list = nlohmann::json::parse(text);
        if (!list.is_array()) return std::nullopt;
        std::vector<PersistedLease> leases;
        for (const auto& entry : list) {
            PersistedLease lease;
            lease.token = entry.at("token").get<std::string>();
            lease.rootDir = entry.at("rootDir").get<std::string>();
            const auto data = platform::base64Decode(entry.at("workspaceData").get<std::string>());
            if (!data) return std::nullopt;
            lease.workspaceData.assign(data->begin(), data->end());
            lease.ownerRoom = entry.at("ownerRoom").get<std::string>();
            lease.busDeviceId = entry.at("busDeviceId").get<std::string>();
            if (!entry.at("expiresAtMs").is_number_integer()) return std::nullopt;
            lease.expiresAtMs = entry.at("expiresAtMs").get<std::int64_t>();
            leases.push_back(std::move(lease));
        }
        return leases;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

std::optional<std::vector<PersistedLease>> decodeStoredLeases(const std::optional<nlohmann::json>& stored) {
    if (!stored || !stored->is_string()) return std::nullopt;
    return ClientLeaseStore::decode(stored->get<std::string>());
}

}  // namespace

std::optional<std::vector<PersistedLease>> ClientLeaseStore::load() const {
    lane_->waitForPosted();
    return decodeStoredLeases(platform::UserDefaults(file_).value(key));
}

boost::asio::awaitable<std::optional<std::vector<PersistedLease>>> ClientLeaseStore::awaitLoad() const {
    auto read = std::make_shared<std::optional<std::vector<PersistedLease>>>();
    platform::DiskWriteWait wait;
    lane_->post([file = file_, read] { *read = decodeStoredLeases(platform::UserDefaults(file).value(key)); }, wait.report());
    if (!co_await wait.within(loadBound, loadBoundTimerName))
        throw std::runtime_error("the stored client watches were not read within " +
                                 std::to_string(loadBound.count() / 1000) + " s: " + file_.string());
    co_return std::move(*read);
}

void ClientLeaseStore::store(std::uint64_t generation, const std::vector<PersistedLease>& leases,
                             const std::vector<std::string>& replacedUsers) {
    {
        std::lock_guard guard(writes_->mutex);
        writes_->askedGeneration = std::max(writes_->askedGeneration, generation);
    }
    auto failure = std::make_shared<std::optional<std::string>>();
    auto work = [file = file_, writes = writes_, generation, leases, replacedUsers, failure] {
        {
            std::lock_guard guard(writes->mutex);
            // A newer list is stored already, or asked and written after this one.
            if (generation < writes->writtenGeneration || generation < writes->askedGeneration) return;
        }
        // Reading the other users' entries and writing the merged list is one step of the user
        // defaults, so that no other write of the file falls between them.
        auto merge = [&](nlohmann::json& all) {
            std::vector<PersistedLease> list = leases;
            const auto found = all.find(key);
            if (const auto stored = decodeStoredLeases(found == all.end() ? std::nullopt : std::optional(*found)))
                for (const auto& entry : *stored)
                    if (std::find(replacedUsers.begin(), replacedUsers.end(), userOfRoom(entry.ownerRoom)) == replacedUsers.end())
                        list.push_back(entry);
            all[key] = encode(list);
        };
        try {
            platform::UserDefaults(file).update(merge);
        } catch (const std::exception& error) {
            std::lock_guard guard(writes->mutex);
            *failure = "[Watch] client watches not stored (" + std::string(error.what()) + "): " +
                       notStoredText(writes->stored, leases);
            return;
        }
        std::lock_guard guard(writes->mutex);
        writes->writtenGeneration = generation;
        writes->stored.clear();
        for (const auto& lease : leases) writes->stored.emplace(lease.token, lease);
    };
    auto told = [this, gate = gate_, failure](std::exception_ptr) {
        if (*failure) gate->run([&] { report(**failure); });
    };
    lane_->postLatest(latestListSlot(), std::move(work), std::move(told));
}

// One slot per store: other stores of the file (other users') keep their own pending list.
std::string ClientLeaseStore::latestListSlot() const {
    return "leases@" + std::to_string(reinterpret_cast<std::uintptr_t>(writes_.get()));
}

std::size_t ClientLeaseStore::writesWaiting() const { return lane_->waiting(); }

bool ClientLeaseStore::writesEndWithin(std::chrono::milliseconds grace) const {
    const auto ended = std::make_shared<std::promise<void>>();
    auto writesEnded = ended->get_future();
    lane_->post([] {}, [ended](std::exception_ptr) { ended->set_value(); });
    return writesEnded.wait_for(grace) == std::future_status::ready;
}

void ClientLeaseStore::forgetDevice(const std::string& deviceId, const std::string& userId) {
    auto failure = std::make_shared<std::optional<std::string>>();
    auto work = [file = file_, writes = writes_, deviceId, userId, failure] {
        auto drop = [&](nlohmann::json& all) {
            const auto found = all.find(key);
            auto stored = decodeStoredLeases(found == all.end() ? std::nullopt : std::optional(*found));
            if (!stored) return;
            const auto before = stored->size();
            std::erase_if(*stored, [&](const PersistedLease& entry) {
                return entry.busDeviceId == deviceId && userOfRoom(entry.ownerRoom) == userId;
            });
            if (stored->size() != before) all[key] = encode(*stored);
        };
        try {
            platform::UserDefaults(file).update(drop);
        } catch (const std::exception& error) {
            *failure = "[Watch] client watches not forgotten (" + std::string(error.what()) + "): the stored watches of device " +
                       deviceId + " stay stored until the next write";
            return;
        }
        std::lock_guard guard(writes->mutex);
        std::erase_if(writes->stored, [&](const auto& item) {
            return item.second.busDeviceId == deviceId && userOfRoom(item.second.ownerRoom) == userId;
        });
    };
    auto told = [this, gate = gate_, failure](std::exception_ptr) {
        if (*failure) gate->run([&] { report(**failure); });
    };
    lane_->post(std::move(work), std::move(told));
}

}  // namespace tamzil::watchers
