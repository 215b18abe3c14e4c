// ClientLeaseStore: the JSON form of the persisted client leases and their ordered writes.
#include "Tamzil_Host/Watchers/ClientLeaseStore.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>

namespace tamzil::watchers {

ClientLeaseStore::ClientLeaseStore(std::filesystem::path userDefaultsFile) : file_(std::move(userDefaultsFile)) {}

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
    return decodeStoredLeases(platform::UserDefaults(file_).value(key));
}

void ClientLeaseStore::store(std::uint64_t generation, const std::vector<PersistedLease>& leases,
                             const std::vector<std::string>& replacedUsers) {
    std::lock_guard guard(writeLock_);
    if (generation < writtenGeneration_) return;  // a newer list is already stored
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
        platform::UserDefaults(file_).update(merge);
        writtenGeneration_ = generation;
    } catch (const std::exception& error) {
        std::cerr << "[Watch] storing client watches failed: " << error.what() << std::endl;
    }
}

void ClientLeaseStore::forgetDevice(const std::string& deviceId, const std::string& userId) {
    std::lock_guard guard(writeLock_);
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
        platform::UserDefaults(file_).update(drop);
    } catch (const std::exception& error) {
        std::cerr << "[Watch] forgetting the client watches of a device failed: " << error.what() << std::endl;
    }
}

}  // namespace tamzil::watchers
