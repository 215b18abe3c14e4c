#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/Text/LogLineText.hpp"
#include "TamzilBus/BusError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace tamzil::identity {
namespace {

using namespace std::chrono;

TrustedDevices::Entry entry(const std::string& id, std::int64_t pairedAt, const std::string& label = "phone") {
    return {id, "S0VZ", label, "user-1", sys_seconds(seconds(pairedAt))};
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

class TrustedDevicesTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::CapturedIdentityLog captured;
    std::filesystem::path file = folder.path() / ".tamzil" / TrustedDevices::fileName;
};

TEST_F(TrustedDevicesTest, StartsEmptyWithoutAFileAndWritesAPrivateSortedFile) {
    TrustedDevices devices(file, captured.log());
    devices.load();
    EXPECT_TRUE(captured.hasLine("no authorized_keys at " + file.string() + " — starting empty"));
    EXPECT_TRUE(devices.entriesByPairingTime().empty());

    devices.add(entry("c", 1'700'000'300));
    devices.add(entry("a", 1'700'000'100, "Work phone"));
    devices.add(entry("b", 1'700'000'200));
    devices.add(entry("b", 1'700'000'250, "newer"));
    EXPECT_TRUE(captured.hasLine("paired device a (Work phone)"));
    // The label reaches the line as it is, and the journal's writer escapes the line once: a
    // label's line feed or direction mark stays inside its own line, and one escaped already
    // here would reach the journal escaped twice.
    devices.add(entry("b", 1'700'000'250, "newer\nrevoked device a\xe2\x80\xae"));
    const std::string fed = "paired device b (newer\nrevoked device a\xe2\x80\xae)";
    EXPECT_TRUE(captured.hasLine(fed));
    EXPECT_EQ(platform::LogLineText::escaped(fed), "paired device b (newer\\nrevoked device a\\u202E)");
    devices.add(entry("b", 1'700'000'250, "newer"));

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto json = nlohmann::ordered_json::parse(readFile(file));
    ASSERT_EQ(json.size(), 3u);
    std::vector<std::string> order;
    for (const auto& object : json) order.push_back(object["deviceId"]);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : json[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "label", "pairedAt", "publicKey", "uid"}));
    EXPECT_EQ(json[1]["label"], "newer");
    EXPECT_EQ(json[0]["pairedAt"], "2023-11-14T22:15:00Z");

    // A new process reads the same list back; unknown ids revoke nothing.
    TrustedDevices reread(file, captured.log());
    reread.load();
    EXPECT_EQ(reread.entry("a"), entry("a", 1'700'000'100, "Work phone"));
    const auto before = readFile(file);
    reread.revoke("unknown");
    EXPECT_EQ(readFile(file), before);
    reread.revoke("a");
    EXPECT_TRUE(captured.hasLine("revoked device a"));
    testing::ReadTrustedDevices afterRevoke(file, captured.log());
    EXPECT_FALSE(afterRevoke.entry("a"));
}

TEST_F(TrustedDevicesTest, AnUndecodableFileIsKeptAsideBeforeTheListStartsEmpty) {
    for (const std::string& content : {std::string(R"({"deviceId":"a"})"),
                                      std::string(R"([{"deviceId":"a","publicKey":"k","label":"l","uid":"u","pairedAt":"2024-01-01 00:00:00"}])")}) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << content;
        TrustedDevices devices(file, captured.log());
        devices.load();
        EXPECT_FALSE(devices.entry("a"));
        EXPECT_FALSE(std::filesystem::exists(file));
        bool kept = false;
        for (const auto& item : std::filesystem::directory_iterator(file.parent_path()))
            if (item.path().filename().string().starts_with("authorized_keys.json.unreadable-") && readFile(item.path()) == content) {
                kept = true;
                std::filesystem::remove(item.path());
            }
        EXPECT_TRUE(kept);
        devices.add(entry("b", 1));
        EXPECT_TRUE(testing::ReadTrustedDevices(file, captured.log()).entry("b"));
        std::filesystem::remove(file);
    }
}

// Stands in for a file that cannot be opened or read for a moment (no free
// descriptor, an I/O error): opening a socket fails with ENXIO, and reading a
// folder with EISDIR. (Running out of descriptors in the test itself would
// also starve the sanitizers.)
TEST_F(TrustedDevicesTest, AFileThatCannotBeReadForAMomentIsAnErrorAndIsReadAgainLater) {
    TrustedDevices(file, captured.log()).add(entry("a", 1));
    const auto content = readFile(file);
    const auto moved = file.parent_path() / "kept";
    std::filesystem::rename(file, moved);
    for (const char* obstacle : {"socket", "folder"}) {
        if (std::string(obstacle) == "socket") {
            boost::asio::io_context context;
            boost::asio::local::stream_protocol::acceptor acceptor(context, file.string());
        } else {
            std::filesystem::create_directory(file);
        }
        TrustedDevices devices(file, captured.log());
        EXPECT_THROW(devices.entry("a"), bus::BusError) << obstacle;
        EXPECT_THROW(devices.add(entry("b", 2)), TrustedDevices::ReadError) << obstacle;
        // Nothing was moved aside or written over.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 2) << obstacle;
        // Once the file can be read, the same object reads it.
        std::filesystem::remove(file);
        std::filesystem::copy_file(moved, file);
        devices.load();
        EXPECT_EQ(devices.entry("a"), entry("a", 1)) << obstacle;
        EXPECT_FALSE(devices.entry("b"));
        std::filesystem::remove(file);
    }
    EXPECT_TRUE(captured.hasLine("authorized_keys.json not loaded: cannot open " + file.string() + ": No such device or address"));
    EXPECT_TRUE(captured.hasLine("authorized_keys.json not loaded: cannot read " + file.string() + ": Is a directory"));
    EXPECT_EQ(readFile(moved), content);
}

// The list is read on its own lane from the start, never on a reader's thread: while that read
// hangs, a reader is answered at once that the list cannot be read yet (UNAVAILABLE, as a state
// that passes); a read not ended within its bound is said once in the log with the file's path,
// and to readers; the list is trusted once the read ends.
TEST(TrustedDevicesStartTest, ReadersAreAnsweredWhileTheFirstReadHangsAndALateReadIsSaid) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    testing::CapturedIdentityLog captured;
    tamzil::testing::FuseMirror mirror;
    std::ofstream(mirror.backing() / TrustedDevices::fileName)
        << R"([{"deviceId":"a","publicKey":"S0VZ","label":"l","uid":"user-1","pairedAt":"2024-01-01T00:00:00Z"}])";
    mirror.hang("open,read", std::string("/") + TrustedDevices::fileName);
    platform::TimerClock::Hold clock;
    const auto file = mirror.root() / TrustedDevices::fileName;
    TrustedDevices devices(file, captured.log());
    ASSERT_TRUE(mirror.waitUntilBlocked(1));

    const auto answer = [&] {
        auto reader = std::async(std::launch::async, [&] {
            std::string seen = devices.isTrusted("a", "user-1") ? "trusted" : "not trusted";
            try {
                seen += devices.entry("a") ? " | listed" : " | not listed";
            } catch (const bus::BusError& error) {
                seen += " | " + std::string(bus::wireString(error.code())) + " | " + error.detail();
            }
            return seen;
        });
        if (reader.wait_for(seconds(30)) != std::future_status::ready) {
            mirror.release();
            return std::string("a reader waited for the hung read");
        }
        return reader.get();
    };
    const std::string lateLine = "authorized_keys.json not read within 5 s: its read of " + file.string() +
                                 " has not ended; signed calls are refused until it does";
    const auto lateLines = [&] {
        const auto lines = captured.lines("trusted-devices");
        return std::count(lines.begin(), lines.end(), lateLine);
    };
    const std::string unavailable(bus::wireString(bus::BusErrorCode::unavailable));
    EXPECT_EQ(answer(), "not trusted | " + unavailable + " | the trusted device list has not been read yet; try again");
    EXPECT_EQ(lateLines(), 0);
    clock.advance(TrustedDevices::firstReadBound);
    for (int asked = 0; asked < 2; ++asked) EXPECT_EQ(answer(), "not trusted | " + unavailable + " | " + TrustedDevices::readLateText);
    EXPECT_EQ(lateLines(), 1);
    mirror.release();
    devices.load();
    EXPECT_TRUE(devices.isTrusted("a", "user-1"));
}

// The list is the file's: a change made outside the host (an edit, an older copy put back by a
// copy or a move, the file's removal) ends the trust of the devices it no longer lists, as a
// revocation does, and the host's next write keeps the file's list, never the one it read first.
TEST_F(TrustedDevicesTest, AChangeMadeOutsideTheHostIsTheListsAndNoWritePutsBackWhatItRemoved) {
    const auto olderCopy = folder.path() / "older.json";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> listedAfter;  // once c has paired
    };
    const std::vector<Case> cases = {
        {"edited in place",
         [&] {
             auto list = nlohmann::json::parse(readFile(file));
             list.erase(1);  // b, the later pairing
             std::ofstream(file, std::ios::trunc) << list.dump(2);
         },
         {"a", "c"}},
        {"older copy copied back",
         [&] {
             std::filesystem::copy_file(olderCopy, file, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::last_write_time(file, std::filesystem::last_write_time(olderCopy));
         },
         {"a", "c"}},
        {"older copy moved back", [&] { std::filesystem::rename(olderCopy, file); }, {"a", "c"}},
        {"removed", [&] { std::filesystem::remove(file); }, {"c"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(file.parent_path());
        TrustedDevices devices(file, captured.log());
        std::vector<std::string> told;
        devices.observeTrustEnded([&](const std::string& deviceId, const std::string& userId) {
            told.push_back(deviceId + "/" + userId + (devices.isTrusted(deviceId, userId) ? " still trusted" : ""));
        });
        devices.add(entry("a", 1));
        std::filesystem::copy_file(file, olderCopy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::last_write_time(olderCopy, std::filesystem::last_write_time(file));
        devices.add(entry("b", 2));
        row.change();

        // The next write takes the file's list in first.
        devices.add(entry("c", 3));
        std::vector<std::string> listed;
        for (const auto& object : nlohmann::json::parse(readFile(file))) listed.push_back(object["deviceId"]);
        EXPECT_EQ(listed, row.listedAfter);
        EXPECT_FALSE(devices.isTrusted("b", "user-1"));
        std::vector<std::string> expectedTold = {"b/user-1"};
        if (row.listedAfter.front() != "a") expectedTold.insert(expectedTold.begin(), "a/user-1");
        EXPECT_EQ(told, expectedTold);
        EXPECT_TRUE(captured.hasLine("device b is no longer in authorized_keys.json as changed outside the host; its trust ended"));
        // The host's own write is not taken for an outside change.
        devices.checkFile();
        devices.load();
        EXPECT_EQ(told, expectedTold);
        EXPECT_TRUE(devices.isTrusted("c", "user-1"));
    }
}

// Without any write of the host, the file is looked at on a timer: a device an edit removed
// loses its trust at the next look.
TEST_F(TrustedDevicesTest, AnOutsideEditIsSeenAtTheNextLookWithoutAnyWrite) {
    platform::TimerClock::Hold clock;
    TrustedDevices devices(file, captured.log());
    std::vector<std::string> told;
    devices.observeTrustEnded([&](const std::string& deviceId, const std::string&) { told.push_back(deviceId); });
    devices.add(entry("a", 1));
    devices.add(entry("b", 2));
    const std::string bothListed = readFile(file);
    boost::asio::io_context looking;
    boost::asio::co_spawn(looking, devices.watchFile(), boost::asio::detached);
    std::thread runner([&] { looking.run(); });
    struct Stopped {
        boost::asio::io_context& context;
        std::thread& thread;
        ~Stopped() {
            context.stop();
            thread.join();
        }
    } stopped{looking, runner};

    auto list = nlohmann::json::parse(bothListed);
    list.erase(0);
    std::ofstream(file, std::ios::trunc) << list.dump(2);
    EXPECT_TRUE(devices.isTrusted("a", "user-1"));
    ASSERT_TRUE(clock.awaitAndExpire(TrustedDevices::fileCheckTimerName, 1));
    // The next wait begins once the look is queued on the list's lane, which load then waits for.
    ASSERT_TRUE(clock.awaitWaits(TrustedDevices::fileCheckTimerName, 2));
    devices.load();
    EXPECT_FALSE(devices.isTrusted("a", "user-1"));
    EXPECT_TRUE(devices.isTrusted("b", "user-1"));
    EXPECT_EQ(told, std::vector<std::string>{"a"});
    EXPECT_EQ(readFile(file), list.dump(2));
}

TEST_F(TrustedDevicesTest, TwoFilesPutAsideInOneSecondAreBothKept) {
    std::filesystem::create_directories(file.parent_path());
    for (const char* content : {"[1]", "[2]", "[3]"}) {
        std::ofstream(file) << content;
        testing::ReadTrustedDevices devices(file, captured.log());
        EXPECT_FALSE(devices.entry("a"));
    }
    std::set<std::string> kept;
    for (const auto& item : std::filesystem::directory_iterator(file.parent_path())) kept.insert(readFile(item.path()));
    EXPECT_EQ(kept, (std::set<std::string>{"[1]", "[2]", "[3]"}));
}

TEST_F(TrustedDevicesTest, AChangeThatCannotBeWrittenFailsAndIsNotBelieved) {
    TrustedDevices devices(file, captured.log());
    devices.add(entry("a", 1));
    // A folder in the file's place makes every write fail.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocker");
    EXPECT_THROW(devices.revoke("a"), TrustedDevices::PersistError);
    EXPECT_TRUE(devices.entry("a"));
    EXPECT_THROW(devices.add(entry("b", 2)), TrustedDevices::PersistError);
    EXPECT_FALSE(devices.entry("b"));
    EXPECT_FALSE(captured.lines("trusted-devices").empty());
}

TEST_F(TrustedDevicesTest, AnEndedTrustIsToldOnceWrittenAndOnlyThen) {
    TrustedDevices devices(file, captured.log());
    std::vector<std::string> told;
    devices.observeTrustEnded([&](const std::string& deviceId, const std::string& userId) {
        // Told outside the lock, with the list already written without the device.
        told.push_back(deviceId + "/" + userId + (devices.isTrusted(deviceId, userId) ? " still trusted" : ""));
    });
    devices.add(entry("a", 1));
    devices.add(entry("b", 2));
    EXPECT_TRUE(devices.isTrusted("a", "user-1"));
    EXPECT_FALSE(devices.isTrusted("a", "user-2"));  // paired under another account
    EXPECT_FALSE(devices.isTrusted("z", "user-1"));

    devices.revoke("unknown");
    devices.revoke("a");
    EXPECT_EQ(told, std::vector<std::string>{"a/user-1"});
    EXPECT_FALSE(TrustedDevices(file, captured.log()).isTrusted("a", "user-1"));
    // Paired again under another account, and renewed there: one trust ended, under the first.
    devices.add(entry("c", 3));
    auto moved = entry("c", 4);
    moved.uid = "user-2";
    devices.add(moved);
    devices.add(moved);
    EXPECT_EQ(told, (std::vector<std::string>{"a/user-1", "c/user-1"}));
    EXPECT_TRUE(devices.isTrusted("c", "user-2"));

    // A revocation that is not written ends no trust.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocker");
    EXPECT_THROW(devices.revoke("b"), TrustedDevices::PersistError);
    EXPECT_TRUE(devices.isTrusted("b", "user-1"));
    EXPECT_EQ(told.size(), 2u);
}

// While a revocation's write hangs, the device is not trusted but not unpaired for good either
// (the revocation may yet be given back); once written it is, as is a device never listed.
TEST(TrustedDevicesRevokeTest, ADeviceIsUnpairedOnlyOnceItsRevocationIsWritten) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    testing::CapturedIdentityLog captured;
    tamzil::testing::FuseMirror mirror;
    TrustedDevices devices(mirror.root() / TrustedDevices::fileName, captured.log());
    devices.add(entry("a", 1));
    EXPECT_FALSE(devices.isUnpaired("a", "user-1"));
    EXPECT_TRUE(devices.isUnpaired("a", "user-2"));
    EXPECT_TRUE(devices.isUnpaired("z", "user-1"));

    mirror.hang("create,write,fsync", "/");
    std::thread revoke([&] { devices.revoke("a"); });
    const std::shared_ptr<void> joined(nullptr, [&](void*) {
        mirror.release();
        if (revoke.joinable()) revoke.join();
    });
    ASSERT_TRUE(mirror.waitUntilBlocked(1));
    EXPECT_FALSE(devices.isTrusted("a", "user-1"));
    EXPECT_FALSE(devices.isUnpaired("a", "user-1"));
    mirror.release();
    revoke.join();
    EXPECT_TRUE(devices.isUnpaired("a", "user-1"));
}

// The list read at start takes only what the pairing request would take: a key the request
// refuses (empty, or not Base64) leaves its entry out, as an id it refuses does.
TEST_F(TrustedDevicesTest, AnEntryReadAtStartPassesEveryCheckOfThePairingRequest) {
    std::filesystem::create_directories(file.parent_path());
    auto list = nlohmann::json::array();
    for (const auto& [id, key] : std::vector<std::pair<std::string, std::string>>{
             {"kept", "S0VZ"}, {"empty-key", ""}, {"not-base64", "not base64!"}, {"ph\u202eone", "S0VZ"}})
        list.push_back({{"deviceId", id}, {"publicKey", key}, {"label", "l"}, {"uid", "user-1"}, {"pairedAt", "2024-01-01T00:00:00Z"}});
    std::ofstream(file) << list.dump();
    TrustedDevices devices(file, captured.log());
    devices.load();
    std::vector<std::string> listed;
    for (const auto& kept : devices.entriesByPairingTime()) listed.push_back(kept.deviceId);
    EXPECT_EQ(listed, std::vector<std::string>{"kept"});
    for (const char* id : {"empty-key", "not-base64"}) {
        EXPECT_FALSE(devices.isTrusted(id, "user-1")) << id;
        EXPECT_TRUE(captured.hasLine("authorized_keys.json lists device \"" + std::string(id) +
                                     "\", whose public key is empty or not Base64; set aside until it pairs again"))
            << id;
    }
    EXPECT_TRUE(captured.hasLine(
        "authorized_keys.json lists device \"ph\\u202eone\", whose id cannot be paired; set aside until it pairs again"));
}

TEST(TrustedDevicesTextTest, AFailureToldToAPhoneNamesTheStateFilesByTheirNamesOnly) {
    const std::filesystem::path file = "/home/someone/.tamzil/authorized_keys.json";
    for (const auto& [told, shown] : std::vector<std::pair<std::string, std::string>>{
             {"create temporary file for /home/someone/.tamzil/authorized_keys.json: Input/output error",
              "create temporary file for authorized_keys.json: Input/output error"},
             {"close /home/someone/.tamzil/.authorized_keys.json.Ab12Cd: No space left on device",
              "close .authorized_keys.json.Ab12Cd: No space left on device"},
             {"mkdir /home/someone/.tamzil: Permission denied", "mkdir the state folder: Permission denied"},
             {"mkdir /home/someone: Permission denied", "mkdir the home folder: Permission denied"}})
        EXPECT_EQ(TrustedDevices::withoutHostPaths(told, file), shown);
}

TEST(TrustedDevicesTimeTest, OnlyWholeSecondUtcTimesParse) {
    EXPECT_EQ(TrustedDevices::parseTime("2024-02-29T23:59:59Z"), sys_days(2024y / 2 / 29) + 23h + 59min + 59s);
    for (const char* bad : {"2024-02-30T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.5Z", "2024-01-01T24:00:00Z",
                            "2024-01-01T00:00:00+00:00", " 024-01-01T00:00:00Z"})
        EXPECT_FALSE(TrustedDevices::parseTime(bad)) << bad;
    EXPECT_EQ(TrustedDevices::formatTime(sys_days(2024y / 2 / 29) + 23h + 59min + 59s), "2024-02-29T23:59:59Z");
}

}  // namespace
}  // namespace tamzil::identity
