// The host keychain's stores: the private file store, and the choice at start between it and the Secret Service.
#include "Platform/Keychain/ChosenKeychain.hpp"
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/GenericPasswordSearch.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "tests/Platform/PrivateDbusDaemon.hpp"
#include "tests/Platform/SecretServiceSession.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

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
    boost::asio::io_context unused;
    const auto keychain =
        HostKeychain::make(unused.get_executor(), folder.path(), [&](const std::string& line) { warnings.push_back(line); });
    if (saved != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedValue.c_str(), 1);

    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(HostKeychain::fileStoreLocation(folder.path()).string()), std::string::npos);
    ASSERT_TRUE(keychain->write(HostKeychain::deviceTokenAccount, "token"));
    EXPECT_TRUE(std::filesystem::exists(HostKeychain::fileStoreLocation(folder.path())));
}

// The session bus stops answering (its daemon stopped) with the host's token in its keyring:
// the keychain is made on the loop at once and the loop runs other work while the choice waits;
// at the choice's limit, on a clock the test holds, the Secret Service is kept; a read asked
// meanwhile gets the token once the bus answers again. A fixture of its own (GLib's session bus).
TEST(ChosenKeychainStalledBusTest, ASessionBusThatHangsHoldsNoThreadOfTheStartAndIsReadOnceItAnswers) {
    using namespace std::chrono_literals;
    namespace asio = boost::asio;
    testing::PrivateDbusDaemon bus;
    testing::SecretServiceSession keyring(bus);
    keyring.store(HostKeychain::service, HostKeychain::deviceTokenAccount, "token-1");
    testing::TemporaryDirectory folder;
    std::mutex warningsLock;
    std::vector<std::string> warnings;
    bus.pause();
    TimerClock::Hold hold;
    testing::IoThread io;

    std::promise<std::shared_ptr<Keychain>> made;
    asio::post(io.context(), [&] {
        made.set_value(HostKeychain::make(io.executor(), folder.path(), [&](const std::string& line) {
            const std::lock_guard lock(warningsLock);
            warnings.push_back(line);
        }));
    });
    auto madeFuture = made.get_future();
    ASSERT_EQ(madeFuture.wait_for(30s), std::future_status::ready) << "the loop waited on the session bus";
    const auto keychain = madeFuture.get();
    const auto* choosing = dynamic_cast<ChosenKeychain*>(keychain.get());
    ASSERT_NE(choosing, nullptr);
    ASSERT_TRUE(hold.awaitWaits(GenericPasswordSearch::limitTimerName, 1)) << "the choice never began";
    std::promise<bool> ranWhileChoosing;
    asio::post(io.context(), [&] { ranWhileChoosing.set_value(choosing->chosen() == nullptr); });
    auto ran = ranWhileChoosing.get_future();
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ran.get()) << "the loop ran other work only once the choice was made";

    auto read = asio::co_spawn(io.context(), keychain->readAwaiting(HostKeychain::deviceTokenAccount, 5'000ms), asio::use_future);
    ASSERT_TRUE(hold.awaitAndExpire(GenericPasswordSearch::limitTimerName, 1));
    // The read's own limit begins once the choice is made, and is never passed here.
    ASSERT_TRUE(hold.awaitWaits(GenericPasswordSearch::limitTimerName, 2));
    EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(choosing->chosen().get()), nullptr) << "a silent bus chose the file store";
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
    bus.resume();
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    const auto answer = read.get();
    EXPECT_EQ(answer.text, "token-1");
    EXPECT_FALSE(answer.unanswered);
    const std::lock_guard lock(warningsLock);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("did not answer"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace tamzil::platform
