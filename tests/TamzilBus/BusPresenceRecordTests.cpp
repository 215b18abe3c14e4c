#include "TamzilBus/BusPresenceRecord.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tamzil::bus;
using nlohmann::json;

TEST(BusPresenceRecord, Members) {
    BusPresenceRegistration registration;
    registration.name = "Studio";
    registration.os = "linux";
    registration.model = "";  // empty fields are left out
    BusPresenceNotifications withToken{"apn", "tok", true};
    BusPresenceNotifications noToken{"apn", "", false};

    struct Case {
        BusPresenceRecord record;
        json expected;
    };
    const std::vector<Case> cases = {
        {{BusClientType::host, {}, {}, {}, {}, {}}, {{"kind", "host"}}},
        {{BusClientType::user, "", registration, withToken, {}, {}},
         {{"kind", "user"},
          {"apnsTopic", ""},
          {"name", "Studio"},
          {"os", "linux"},
          {"notifications", {{"kind", "apn"}, {"token", "tok"}, {"usageUpdates", true}}}}},
        {{BusClientType::host, "com.tamzil.host", {}, withToken, {}, {}},
         {{"kind", "host"},
          {"apnsTopic", "com.tamzil.host"},
          {"notifications", {{"kind", "apn"}, {"token", "tok"}, {"usageUpdates", true}, {"topic", "com.tamzil.host"}}}}},
        {{BusClientType::host, {}, {}, noToken, BusPresenceBattery{true, -5, false, ""}, BusPresenceActivity{-3, true}},
         {{"kind", "host"},
          {"battery", {{"isPresent", true}, {"levelPercent", 0}, {"isCharging", false}, {"powerSource", "unknown"}}},
          {"activity", {{"idleSeconds", 0}, {"displayAsleep", true}}}}},
        {{BusClientType::sandbox, {}, {}, {}, BusPresenceBattery{false, 130, true, "ac"}, BusPresenceActivity{42, false}},
         {{"kind", "sandbox"},
          {"battery", {{"isPresent", false}, {"levelPercent", 100}, {"isCharging", true}, {"powerSource", "ac"}}},
          {"activity", {{"idleSeconds", 42}, {"displayAsleep", false}}}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string encoded = cases[i].record.encode();
        EXPECT_EQ(json::parse(encoded), cases[i].expected) << "case " << i;
        EXPECT_EQ(encoded.find_first_of(" \n"), std::string::npos) << encoded;
    }
}

TEST(BusPresenceRecord, GoodbyeAndBundleVersions) {
    EXPECT_EQ(json::parse(BusPresenceRecord::goodbye(BusClientType::host)), (json{{"kind", "host"}, {"offline", true}}));
    const auto [version, build] =
        BusPresenceRegistration::bundleVersions(json{{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", 7}});
    EXPECT_EQ(version, "1.2");
    EXPECT_EQ(build, std::nullopt);
    EXPECT_EQ(BusPresenceRegistration::bundleVersions(json::array()).first, std::nullopt);
}

}  // namespace
