// User defaults written by several writers at once, and a damaged file kept aside.
#include "Platform/Files/UserDefaults.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tamzil::platform {
namespace {

std::string contentsOf(const std::filesystem::path& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

std::vector<std::filesystem::path> keptAside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> found;
    for (const auto& item : std::filesystem::directory_iterator(file.parent_path()))
        if (item.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) found.push_back(item.path());
    return found;
}

// Each writer is an object of its own, as the host's writers are; every key each one set must be there at the end.
TEST(UserDefaultsTest, WritersOfDifferentKeysLoseNoUpdate) {
    testing::TemporaryDirectory folder;
    const auto file = folder.path() / "tamzil-host" / UserDefaults::fileName;
    constexpr int writers = 4, keysEach = 25;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer)
        threads.emplace_back([&, writer] {
            UserDefaults defaults(file);
            for (int key = 0; key < keysEach; ++key) defaults.set("w" + std::to_string(writer) + ".k" + std::to_string(key), key);
        });
    for (auto& thread : threads) thread.join();
    const UserDefaults reader(file);
    for (int writer = 0; writer < writers; ++writer)
        for (int key = 0; key < keysEach; ++key)
            EXPECT_EQ(reader.value("w" + std::to_string(writer) + ".k" + std::to_string(key)), nlohmann::json(key))
                << "writer " << writer << " key " << key;
}

TEST(UserDefaultsTest, AFileWithoutAnObjectIsKeptAsideAndReplaced) {
    for (const std::string damaged : {"{\"notch.enabled\": fal", "[1, 2]", ""}) {
        testing::TemporaryDirectory folder;
        UserDefaults defaults(folder.path() / UserDefaults::fileName);
        std::ofstream(defaults.file()) << damaged;
        EXPECT_FALSE(defaults.value("notch.enabled")) << damaged;

        defaults.set("notch.enabled", false);
        EXPECT_EQ(defaults.boolean("notch.enabled"), false) << damaged;
        const auto aside = keptAside(defaults.file());
        ASSERT_EQ(aside.size(), 1u) << damaged;
        EXPECT_EQ(contentsOf(aside[0]), damaged);

        // A good file is updated in place, nothing more is put aside.
        defaults.set("other", 1);
        EXPECT_EQ(defaults.boolean("notch.enabled"), false);
        EXPECT_EQ(keptAside(defaults.file()).size(), 1u);
    }
}

TEST(UserDefaultsTest, AChangeThatThrowsWritesNothing) {
    testing::TemporaryDirectory folder;
    UserDefaults defaults(folder.path() / UserDefaults::fileName);
    std::ofstream(defaults.file()) << "{broken";
    EXPECT_THROW(defaults.update([](nlohmann::json&) { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(contentsOf(defaults.file()), "{broken");
    EXPECT_TRUE(keptAside(defaults.file()).empty());
}

}  // namespace
}  // namespace tamzil::platform
