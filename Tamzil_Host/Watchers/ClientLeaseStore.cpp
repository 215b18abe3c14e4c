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

std::optional<std::vector<PersistedLease>> ClientLeaseStore::load() const {
    const auto stored = platform::UserDefaults(file_).value(key);
    if (!stored || !stored->is_string()) return std::nullopt;
    return decode(stored->get<std::string>());
}

void ClientLeaseStore::store(std::uint64_t generation, const std::vector<PersistedLease>& leases,
                             const std::vector<std::string>& replacedUsers) {
    std::lock_guard guard(writeLock_);
    if (generation < writtenGeneration_) return;  // a newer list is already stored
    std::vector<PersistedLease> list = leases;
    if (const auto stored = load())
        for (const auto& entry : *stored)
            if (std::find(replacedUsers.begin(), replacedUsers.end(), userOfRoom(entry.ownerRoom)) == replacedUsers.end())
                list.push_back(entry);
    try {
        platform::UserDefaults(file_).set(key, encode(list));
        writtenGeneration_ = generation;
    } catch (const std::exception& error) {
        std::cerr << "[Watch] storing client watches failed: " << error.what() << std::endl;
    }
}

}  // namespace tamzil::watchers
