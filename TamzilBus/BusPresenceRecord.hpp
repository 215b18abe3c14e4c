#pragma once

#include "TamzilBus/BusClientType.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tamzil::bus {

// The client's fixed description in its presence record.
struct BusPresenceRegistration {
    std::optional<std::string> name;
    std::optional<std::string> os;
    std::optional<std::string> osVersion;
    std::optional<std::string> model;
    std::optional<std::string> marketingName;
    std::optional<std::string> formFactor;
    std::optional<std::string> appVersion;
    std::optional<std::string> appBuild;

    // The version ("CFBundleShortVersionString") and build ("CFBundleVersion") of an
    // application information dictionary; each absent when missing or not text.
    static std::pair<std::optional<std::string>, std::optional<std::string>> bundleVersions(const nlohmann::json& info);
};

struct BusPresenceNotifications {
    std::string kind;
    std::string token;
    bool usageUpdates = false;
};

struct BusPresenceBattery {
    bool isPresent = false;
    std::int64_t levelPercent = 0;
    bool isCharging = false;
    std::string powerSource;
    friend bool operator==(const BusPresenceBattery&, const BusPresenceBattery&) = default;
};

struct BusPresenceActivity {
    std::int64_t idleSeconds = 0;
    bool displayAsleep = false;
    friend bool operator==(const BusPresenceActivity&, const BusPresenceActivity&) = default;
};

// Everything one presence record says about a client, and its compact JSON form.
struct BusPresenceRecord {
    BusClientType kind = BusClientType::host;
    std::optional<std::string> apnsTopic;
    std::optional<BusPresenceRegistration> registration;
    std::optional<BusPresenceNotifications> notifications;
    std::optional<BusPresenceBattery> battery;
    std::optional<BusPresenceActivity> activity;

    std::string encode() const;
    // {"kind": <kind>, "offline": true}
    static std::string goodbye(BusClientType kind);
};

}  // namespace tamzil::bus
