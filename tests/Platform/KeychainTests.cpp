#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace tamzil::platform {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

class FileKeychainTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    std::filesystem::path file = HostKeychain::fileStoreLocation(folder.path() / ".tamzil");
    FileKeychain keychain{file, HostKeychain::service};
};

TEST_F(FileKeychainTest, StoresReplacesAndRemovesItemsInAPrivateFile) {
    EXPECT_EQ(keychain.read("deviceToken").status, KeychainStatus::itemNotFound);
    EXPECT_FALSE(keychain.read("deviceToken").text);
    EXPECT_TRUE(keychain.remove("deviceToken"));

    ASSERT_TRUE(keychain.write("deviceToken", "first"));
    ASSERT_TRUE(keychain.write("deviceToken", "second"));
    ASSERT_TRUE(keychain.write("other", ""));
    EXPECT_EQ(keychain.read("deviceToken").text, "second");
    EXPECT_EQ(keychain.read("deviceToken").status, KeychainStatus::success);
    EXPECT_EQ(keychain.read("other").text, "");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);

    // A second store over the same file sees the same items (a restart).
    FileKeychain reopened{file, HostKeychain::service};
    EXPECT_EQ(reopened.read("deviceToken").text, "second");
    FileKeychain otherService{file, "another.service"};
    EXPECT_EQ(otherService.read("deviceToken").status, KeychainStatus::itemNotFound);

    EXPECT_TRUE(keychain.remove("deviceToken"));
    EXPECT_TRUE(keychain.remove("deviceToken"));
    EXPECT_EQ(keychain.read("deviceToken").status, KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain.read("other").text, "");
}

TEST_F(FileKeychainTest, BytesThatAreNotUtf8ReadAsNoTextAndADamagedFileAsAFailure) {
    ASSERT_TRUE(keychain.write("deviceToken", std::string("\xff\xfe", 2)));
    const auto result = keychain.read("deviceToken");
    EXPECT_FALSE(result.text);
    EXPECT_EQ(result.status, KeychainStatus::success);

    std::ofstream(file, std::ios::trunc) << "not json";
    EXPECT_EQ(keychain.read("deviceToken").status, KeychainStatus::ioError);
    EXPECT_FALSE(keychain.write("deviceToken", "x"));
    EXPECT_FALSE(keychain.remove("deviceToken"));
}

TEST_F(FileKeychainTest, AFolderFoundWiderThanPrivateIsMadePrivate) {
    std::filesystem::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0777);
    ASSERT_TRUE(keychain.write("deviceToken", "secret"));
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    ::chmod(file.parent_path().c_str(), 0755);
    EXPECT_EQ(keychain.read("deviceToken").text, "secret");
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    // A file in the folder's place is no store.
    std::filesystem::remove_all(file.parent_path());
    std::ofstream(file.parent_path()) << "x";
    EXPECT_FALSE(keychain.write("deviceToken", "secret"));
}

TEST(HostKeychainTest, WithoutASessionBusUsesTheFileStoreAndSaysSoOnce) {
    testing::TemporaryDirectory folder;
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string savedValue = saved != nullptr ? saved : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::string> warnings;
    const auto keychain = HostKeychain::make(folder.path(), [&](const std::string& line) { warnings.push_back(line); });
    if (saved != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedValue.c_str(), 1);

    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(HostKeychain::fileStoreLocation(folder.path()).string()), std::string::npos);
    ASSERT_TRUE(keychain->write(HostKeychain::deviceTokenAccount, "token"));
    EXPECT_TRUE(std::filesystem::exists(HostKeychain::fileStoreLocation(folder.path())));
}

}  // namespace
}  // namespace tamzil::platform
