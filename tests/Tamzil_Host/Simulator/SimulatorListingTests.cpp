// The listing's reading rules: states in any case, runtime names, screen facts, the order and strict decoding.
#include "Tamzil_Host/Simulator/SimulatorListing.hpp"
#include "Tamzil_Host/Simulator/SimulatorOutput.hpp"

#include <gtest/gtest.h>

namespace tamzil::host {
namespace {

namespace simv1 = v1::simulator;

TEST(SimulatorListingTest, StatesMatchInAnyCase) {
    const std::vector<std::pair<std::string, simv1::SimulatorState>> cases = {
        {"Booted", simv1::SIMULATOR_STATE_BOOTED},          {"BOOTED", simv1::SIMULATOR_STATE_BOOTED},
        {"booted", simv1::SIMULATOR_STATE_BOOTED},          {"Shutdown", simv1::SIMULATOR_STATE_SHUTDOWN},
        {"Booting", simv1::SIMULATOR_STATE_BOOTING},        {"Shutting Down", simv1::SIMULATOR_STATE_SHUTTING_DOWN},
        {"ShuttingDown", simv1::SIMULATOR_STATE_SHUTTING_DOWN}, {"Creating", simv1::SIMULATOR_STATE_CREATING},
        {"Booted ", simv1::SIMULATOR_STATE_UNKNOWN},        {"", simv1::SIMULATOR_STATE_UNKNOWN}};
    for (const auto& [text, state] : cases) EXPECT_EQ(SimulatorListing::stateOf(text), state) << text;
}

TEST(SimulatorListingTest, ScreenFactsTakeTheLargestModeAndScale) {
    const auto facts = SimulatorListing::parseScreenFacts(
        "Default width: 750\nDefault height: 1334\nPreferred UI Scale: 2.0\n"
        "Default width:   1179\nDefault height: 2556\nPreferred UI Scale: 3.0\nPreferred UI Scale: 1\n");
    EXPECT_EQ(facts.widthPx, 1179);
    EXPECT_EQ(facts.heightPx, 2556);
    EXPECT_EQ(facts.scale, 3.0);
    const auto widthOnly = SimulatorListing::parseScreenFacts("Default width: 1179\n");
    EXPECT_EQ(widthOnly.widthPx, 0);
    EXPECT_EQ(widthOnly.heightPx, 0);
    EXPECT_EQ(widthOnly.scale, 0);
    // Equal areas: the first pair wins; a capture too large for 32 bits is skipped.
    const auto equal = SimulatorListing::parseScreenFacts(
        "Default width: 20\nDefault height: 10\nDefault width: 10\nDefault height: 20\nDefault width: 99999999999\n");
    EXPECT_EQ(equal.widthPx, 20);
}

TEST(SimulatorListingTest, DecodesStrictlyAndOrdersBootedThenRuntimeThenName) {
    const std::string json = R"({"devices":{
        "com.apple.CoreSimulator.SimRuntime.iOS-18-5":[
            {"name":"iPhone 16","udid":"A","state":"Shutdown","isAvailable":false,"deviceTypeIdentifier":"t.16"},
            {"name":"iPad Air","udid":"B","state":"Shutdown"},
            {"name":"iPhone SE","udid":"C","state":"Booted"}],
        "com.apple.CoreSimulator.SimRuntime.iOS-26-0":[{"name":"iPhone 17","udid":"D","state":"Shutdown"}],
        "com.apple.CoreSimulator.SimRuntime.watchOS-11-0":[{"name":"Watch","udid":"E","state":"Creating"}]}})";
    auto sessions = *SimulatorListing::parseDevices(json, false);
    SimulatorListing::sort(sessions);
    std::vector<std::string> order;
    for (const auto& session : sessions) order.push_back(session.udid());
    EXPECT_EQ(order, (std::vector<std::string>{"C", "E", "D", "B", "A"}));
    EXPECT_EQ(sessions[0].runtime(), "iOS 18 5");
    EXPECT_EQ(sessions[4].device_type_identifier(), "t.16");
    EXPECT_FALSE(sessions[4].available());
    EXPECT_TRUE(sessions[3].available());
    EXPECT_EQ(sessions[3].device_type_identifier(), "");
    EXPECT_EQ(SimulatorListing::parseDevices(json, true)->size(), 1u);

    for (const std::string& bad : {std::string(R"({"runtimes":{}})"), std::string("not json"),
                                  std::string(R"({"devices":{"r":[{"name":"x","state":"Booted"}]}})"),
                                  std::string(R"({"devices":{"r":[{"name":"x","udid":"u","state":"Booted","isAvailable":"yes"}]}})")})
        EXPECT_FALSE(SimulatorListing::parseDevices(bad, false)) << bad;
}

TEST(SimulatorListingTest, DecimalsKeepOneDigitAfterThePoint) {
    EXPECT_EQ(simulatorDecimal(12), "12.0");
    EXPECT_EQ(simulatorDecimal(0.5), "0.5");
    EXPECT_EQ(simulatorDecimal(430), "430.0");
}

}  // namespace
}  // namespace tamzil::host
