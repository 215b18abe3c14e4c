// Presence facts: registration with fake power supplies and machine-info, battery, activity and the build description.
#include "Tamzil_Host/HostBus/Presence/HostPresenceFacts.hpp"

#include "Platform/SystemFacts/ComputerName.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>

namespace tamzil::hostbus {
namespace {

namespace fs = std::filesystem;
using host::ApplicationInfo;
using Values = std::map<std::string, std::string>;

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Text of the given shape, where each '9' stands for one decimal digit.
bool hasShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (shape[i] == '9' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i]) return false;
    }
    return true;
}

// Dot-separated non-empty runs of digits, as many as parts.
bool isVersion(const std::string& text, int parts) {
    int seen = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = std::min(text.find('.', at), text.size());
        if (end == at || text.substr(at, end - at).find_first_not_of("0123456789") != std::string::npos) return false;
        ++seen;
        at = end + 1;
    }
    return seen == parts;
}

void setModificationTime(const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(BuildDescription, VersionBuildAndLinkTime) {
    testing::TemporaryDirectory folder;
    const fs::path executable = folder.path() / "Tamzil Host";
    writeFile(executable, "binary");
    setModificationTime(executable, 1767607872);

    const struct {
        ApplicationInfo info;
        fs::path executable;
        std::string description;
    } cases[] = {
        {ApplicationInfo(Values{{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "87"}}), executable, "v1.4.2(87) linked 2026-01-05T10:11:12Z"},
        {ApplicationInfo(Values{{"CFBundleShortVersionString", "1.4.2"}}), executable, "v1.4.2(?) linked 2026-01-05T10:11:12Z"},
        {ApplicationInfo(Values{{"CFBundleVersion", "87"}}), executable, "v?(87) linked 2026-01-05T10:11:12Z"},
        {ApplicationInfo(), folder.path() / "missing", "v?(?) linked unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostPresenceFacts::buildDescription(c.info, c.executable), c.description);

    const std::string running = HostPresenceFacts::buildDescription(ApplicationInfo(Values{{"CFBundleShortVersionString", "2"}, {"CFBundleVersion", "3"}}));
    EXPECT_TRUE(hasShape(running, "v2(3) linked 9999-99-99T99:99:99Z")) << running;
}

TEST(Registration, OsVersionFromTheKernelRelease) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-13-amd64", "6.1.0"}, {"6.18.44-fc-v2633", "6.18.44"}, {"5.10", "5.10.0"}, {"6", "6.0.0"},
        {"5.15.0.1-extra", "5.15.0"}, {"4.19-rc3.7", "4.19.0"}, {"", "0.0.0"}, {"linux", "0.0.0"},
    };
    for (const auto& [release, version] : cases) EXPECT_EQ(HostPresenceFacts::osVersionFrom(release), version) << release;
}

TEST(Registration, ModelFromTheProductNameFile) {
    testing::TemporaryDirectory folder;
    const struct {
        std::optional<std::string> content;
        std::string model;
    } cases[] = {
        {"ThinkPad X1 Carbon Gen 11\n", "ThinkPad X1 Carbon Gen 11"},
        {"  Standard PC (Q35 + ICH9, 2009) \n", "Standard PC (Q35 + ICH9, 2009)"},
        {std::string("Book\0tail", 9), "Book"},
        {"Caf\xe9 Box\n", "Caf\xEF\xBF\xBD Box"},
        {"\n", ""},
        {std::nullopt, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path file = folder.path() / ("product_name" + std::to_string(index++));
        if (c.content) writeFile(file, *c.content);
        EXPECT_EQ(HostPresenceFacts::modelFrom(file), c.model);
    }
}

class PresenceWithFakeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(platform::ComputerName::machineInfoPathVariable, (root_.path() / "machine-info").c_str(), 1);
        host::NetworkHandlers::configure({.hostName = {}, .powerSupplies = supplies()});
    }
    void TearDown() override {
        ::unsetenv(platform::ComputerName::machineInfoPathVariable);
        host::NetworkHandlers::configure({});
    }
    fs::path supplies() const { return root_.path() / "power_supply"; }
    void addMains(bool online) {
        writeFile(supplies() / "AC" / "type", "Mains\n");
        writeFile(supplies() / "AC" / "online", online ? "1\n" : "0\n");
    }
    void addBattery(const std::string& status) {
        writeFile(supplies() / "BAT0" / "type", "Battery\n");
        writeFile(supplies() / "BAT0" / "capacity", "42\n");
        writeFile(supplies() / "BAT0" / "status", status + "\n");
    }

    testing::TemporaryDirectory root_;
};

TEST_F(PresenceWithFakeMachine, ADesktopRegistersUnderItsConfigNameAndItsBuild) {
    addMains(true);
    const ApplicationInfo info({{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "87"}});
    const auto registration = HostPresenceFacts::registrationRecord("Build Mac", info);
    EXPECT_EQ(registration.name, "Build Mac");
    EXPECT_EQ(registration.os, "macos");
    ASSERT_TRUE(registration.osVersion);
    EXPECT_TRUE(isVersion(*registration.osVersion, 3)) << *registration.osVersion;
    EXPECT_EQ(registration.model, HostPresenceFacts::modelFrom(HostPresenceFacts::productNameFile));
    EXPECT_EQ(registration.marketingName, std::nullopt);
    EXPECT_EQ(registration.formFactor, "desktop");
    EXPECT_EQ(registration.appVersion, "1.4.2");
    EXPECT_EQ(registration.appBuild, "87");

    const auto battery = HostPresenceFacts::batterySnapshot();
    ASSERT_TRUE(battery);
    EXPECT_EQ(*battery, (bus::BusPresenceBattery{.isPresent = false, .levelPercent = 0, .isCharging = false, .powerSource = "ac"}));
}

TEST_F(PresenceWithFakeMachine, ALaptopRegistersUnderItsUserVisibleName) {
    addMains(false);
    addBattery("Discharging");
    writeFile(root_.path() / "machine-info", "PRETTY_HOSTNAME=\"Anna's Laptop.local\"\n");
    const auto registration = HostPresenceFacts::registrationRecord("anna-laptop", ApplicationInfo());
    EXPECT_EQ(registration.name, "Anna's Laptop.local");
    EXPECT_EQ(registration.formFactor, "laptop");
    EXPECT_EQ(registration.appVersion, std::nullopt);
    EXPECT_EQ(registration.appBuild, std::nullopt);

    EXPECT_EQ(HostPresenceFacts::batterySnapshot(),
              (bus::BusPresenceBattery{.isPresent = true, .levelPercent = 42, .isCharging = false, .powerSource = "battery"}));
    addMains(true);
    addBattery("Charging");
    EXPECT_EQ(HostPresenceFacts::batterySnapshot(),
              (bus::BusPresenceBattery{.isPresent = true, .levelPercent = 42, .isCharging = true, .powerSource = "ac"}));
}

TEST_F(PresenceWithFakeMachine, NoPowerSupplyListMeansNoBatteryRecordAndADesktop) {
    EXPECT_EQ(HostPresenceFacts::batterySnapshot(), std::nullopt);
    EXPECT_EQ(HostPresenceFacts::registrationRecord("host", ApplicationInfo()).formFactor, "desktop");
}

class ScriptedIdleTime final : public platform::UserIdleTime {
public:
    explicit ScriptedIdleTime(std::optional<platform::IdleReading> reading) : reading_(reading) {}
    std::optional<platform::IdleReading> read() const override { return reading_; }

private:
    std::optional<platform::IdleReading> reading_;
};

TEST(Activity, SampleAndKey) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<platform::IdleReading> reading;
        bus::BusPresenceActivity sample;
        ActivityKey key;
    } cases[] = {
        {std::nullopt, {0, false}, {false, false}},
        {platform::IdleReading{12.9, false}, {12, false}, {false, false}},
        {platform::IdleReading{299.99, false}, {299, false}, {false, false}},
        {platform::IdleReading{300.0, false}, {300, false}, {true, false}},
        {platform::IdleReading{4000.5, true}, {4000, true}, {true, true}},
        {platform::IdleReading{5, true}, {5, true}, {false, true}},
        {platform::IdleReading{nan, false}, {0, false}, {false, false}},
        {platform::IdleReading{infinity, false}, {0, false}, {false, false}},
        {platform::IdleReading{-3, false}, {0, false}, {false, false}},
    };
    for (const auto& c : cases) {
        const auto sample = HostPresenceFacts::activitySample(ScriptedIdleTime(c.reading));
        EXPECT_EQ(sample, c.sample) << (c.reading ? c.reading->idleSeconds : -1);
        EXPECT_EQ(HostPresenceFacts::activityKey(sample), c.key);
    }
    EXPECT_EQ(HostPresenceFacts::activitySample(), (bus::BusPresenceActivity{0, false}));
}

}  // namespace
}  // namespace tamzil::hostbus
