#include "Platform/Crypto/Digests.hpp"
#include "Platform/Http/HttpsClient.hpp"
#include "Platform/Power/PowerHelper.hpp"
#include "Platform/Power/PowerHelperSocketConnector.hpp"
#include "Platform/Power/ThermalState.hpp"
#include "Platform/Registration/XdgAutostartEntry.hpp"
#include "Platform/SystemFacts/HostStatistics.hpp"
#include "Platform/SystemFacts/NetworkFacts.hpp"
#include "Platform/SystemFacts/PowerSources.hpp"
#include "Platform/Update/UpdateFeed.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <fstream>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace tamzil::platform;
using tamzil::testing::IoThread;
using tamzil::testing::LocalHttpsServer;
using tamzil::testing::TemporaryDirectory;
using namespace std::chrono_literals;

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(HttpsClient, AnswersTimeOutsAndRefusedCertificates) {
    LocalHttpsServer server;
    server.answer("/ip", {200, " 203.0.113.7\n"});
    server.answer("/missing", {404, "no"});
    server.answer("/hang", {200, "", true});
    IoThread io;
    HttpsClient trusting(io.executor(), {server.certificate()});

    const auto ok = io.run(trusting.get(server.url("/ip"), 30s));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, " 203.0.113.7\n");
    EXPECT_FALSE(io.run(trusting.get(server.url("/missing"), 30s)).successful());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(io.run(trusting.get(server.url("/hang"), 300ms)), HttpsError);
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    HttpsClient untrusting(io.executor());
    EXPECT_THROW(io.run(untrusting.get(server.url("/ip"), 30s)), HttpsError);
    EXPECT_THROW(io.run(trusting.get("http://127.0.0.1/", 2s)), HttpsError);
}

TEST(HttpsAddress, Parsing) {
    const auto full = HttpsAddress::parse("https://[::1]:8443/a?b");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->host, "::1");
    EXPECT_EQ(full->port, "8443");
    EXPECT_EQ(full->target, "/a?b");
    const auto bare = HttpsAddress::parse("https://example.test");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, "443");
    EXPECT_EQ(bare->target, "/");
    for (const char* bad : {"http://example.test/", "https://", "https://user@example.test/", "https://h:x/"})
        EXPECT_FALSE(HttpsAddress::parse(bad)) << bad;
}

// An Ed25519 key pair: the Base64 public key and a signer of byte strings.
struct SigningKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free};

    std::string publicKey() const {
        unsigned char raw[32];
        std::size_t size = sizeof(raw);
        EVP_PKEY_get_raw_public_key(key.get(), raw, &size);
        return base64Encode(raw, size);
    }
    std::string sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        unsigned char signature[64];
        std::size_t size = sizeof(signature);
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return base64Encode(signature, size);
    }
};

TEST(UpdateFeed, NewestReleaseAndVerifiedDownload) {
    LocalHttpsServer server;
    SigningKey signer;
    const std::string archive = "release archive bytes";
    const std::string feed = R"({"releases":[
        {"version":"9","displayVersion":"1.9","url":")" + server.url("/old.tar.gz") + R"(","edSignature":"x"},
        {"version":"12","displayVersion":"1.12","url":")" + server.url("/new.tar.gz") + R"(","edSignature":")" + signer.sign(archive) + R"("},
        {"version":"11","displayVersion":"1.11","url":")" + server.url("/bad.tar.gz") + R"(","edSignature":")" + signer.sign(archive) + R"("}
    ]})";
    server.answer("/feed.json", {200, feed});
    server.answer("/new.tar.gz", {200, archive});
    server.answer("/bad.tar.gz", {200, archive + "tampered"});
    TemporaryDirectory folder;
    IoThread io;
    boost::asio::thread_pool blocking(1);
    UpdateFeed updates(io.executor(), blocking.get_executor(), server.url("/feed.json"), signer.publicKey(),
                       {server.certificate()});

    const auto newest = io.run(updates.newestAbove("10", 30s));
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "12");
    EXPECT_EQ(newest->displayVersion, "1.12");
    EXPECT_FALSE(io.run(updates.newestAbove("12", 30s)));

    const auto path = io.run(updates.downloadVerified(*newest, folder.path(), 30s));
    EXPECT_EQ(path, folder.path() / "new.tar.gz");
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), archive);

    auto tampered = *newest;
    tampered.url = server.url("/bad.tar.gz");
    EXPECT_THROW(io.run(updates.downloadVerified(tampered, folder.path() / "bad", 30s)), UpdateError);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "bad" / "bad.tar.gz"));

    server.answer("/feed.json", {500, "down"});
    EXPECT_THROW(io.run(updates.newestAbove("10", 30s)), UpdateError);
}

TEST(UpdateFeed, VersionOrder) {
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"2", "2.0", 0}, {"2.0.1", "2", 1}, {"12", "9", 1},
    };
    for (const auto& [a, b, expected] : cases) EXPECT_EQ(UpdateFeed::compareVersions(a, b), expected) << a << " " << b;
    EXPECT_THROW(UpdateFeed::parseFeed("[]"), UpdateError);
}

// A power helper on a Unix socket in a temporary folder that answers each
// setDisableSleep line with a scripted reply, or hangs up.
class PowerHelperSocketPeer {
public:
    PowerHelperSocketPeer(std::filesystem::path path, std::vector<std::string>& received)
        : received(received), acceptor_(context_, path.string()) {
        thread_ = std::thread([this] { serve(); });
    }
    ~PowerHelperSocketPeer() { thread_.join(); }
    std::vector<std::string>& received;

private:
    void serve() {
        boost::asio::local::stream_protocol::socket socket(context_);
        acceptor_.accept(socket);
        boost::asio::streambuf input;
        const std::vector<std::string> replies = {PowerHelperProtocol::encodeSetDisableSleepReply({true, std::nullopt}),
                                                  PowerHelperProtocol::encodeSetDisableSleepReply({false, "pmset exited 1"})};
        for (const auto& reply : replies) {
            boost::asio::read_until(socket, input, '\n');
            std::istream stream(&input);
            std::string line;
            std::getline(stream, line);
            received.push_back(line);
            boost::asio::write(socket, boost::asio::buffer(reply));
        }
        socket.close();  // the helper goes away
    }

    boost::asio::io_context context_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::thread thread_;
};

TEST(PowerHelperSocketConnector, RequestsRepliesAndLoss) {
    TemporaryDirectory folder;
    const auto socketPath = folder.path() / "helper.sock";
    IoThread io;
    PowerHelperSocketConnector connector(io.executor(), socketPath);

    std::promise<std::string> refused;
    auto absent = connector.connect({[] {}, [&](std::string description) { refused.set_value(description); }});
    absent->setDisableSleep(true, [](bool, std::optional<std::string>) { ADD_FAILURE() << "no helper, no reply"; });
    ASSERT_EQ(refused.get_future().wait_for(30s), std::future_status::ready);

    std::vector<std::string> received;
    auto helper = std::make_unique<PowerHelperSocketPeer>(socketPath, received);
    std::promise<void> lost;
    auto connection = connector.connect({[&] { lost.set_value(); }, [](std::string) {}});
    std::promise<std::pair<bool, std::optional<std::string>>> first, second;
    connection->setDisableSleep(true, [&](bool applied, std::optional<std::string> error) { first.set_value({applied, error}); });
    connection->setDisableSleep(false, [&](bool applied, std::optional<std::string> error) { second.set_value({applied, error}); });
    auto firstReply = first.get_future();
    auto secondReply = second.get_future();
    ASSERT_EQ(secondReply.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(firstReply.get(), std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(secondReply.get(), std::make_pair(false, std::optional<std::string>("pmset exited 1")));
    connection->setDisableSleep(true, [](bool, std::optional<std::string>) {});
    ASSERT_EQ(lost.get_future().wait_for(30s), std::future_status::ready);
    helper.reset();
    EXPECT_EQ(received, (std::vector<std::string>{R"({"disable":true,"op":"setDisableSleep"})",
                                                   R"({"disable":false,"op":"setDisableSleep"})"}));
    EXPECT_EQ(PowerHelperProtocol::decodeRequest(R"({"op":"setDisableSleep","disable":true})")->disable, true);
    EXPECT_FALSE(PowerHelperProtocol::decodeRequest(R"({"op":"setDisableSleep"})"));
    EXPECT_EQ(PowerHelperProtocol::decodeCurrentStateReply(R"({"disabled":true})"), true);
}

// A helper that answers the n-th request line with the n-th scripted bytes, as
// they are (several lines, no newline, or nothing at all), and then keeps the
// connection open until the test ends.
class ScriptedHelper {
public:
    ScriptedHelper(const std::filesystem::path& path, std::vector<std::optional<std::string>> answers)
        : acceptor_(context_, path.string()), answers_(std::move(answers)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHelper() {
        finished_.set_value();
        thread_.join();
    }

private:
    void serve() {
        boost::asio::local::stream_protocol::socket socket(context_);
        acceptor_.accept(socket);
        boost::asio::streambuf input;
        for (std::size_t n = 0; n < answers_.size(); ++n) {
            boost::system::error_code error;
            boost::asio::read_until(socket, input, '\n', error);
            if (error) break;
            input.consume(input.size());
            if (answers_[n]) boost::asio::write(socket, boost::asio::buffer(*answers_[n]), error);
        }
        finished_.get_future().wait();
    }

    boost::asio::io_context context_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::vector<std::optional<std::string>> answers_;
    std::promise<void> finished_;
    std::thread thread_;
};

using Reply = std::pair<bool, std::optional<std::string>>;

TEST(PowerHelperSocketConnector, ALineSentUnaskedIsNotTakenAsTheNextAnswer) {
    TemporaryDirectory folder;
    const auto socketPath = folder.path() / "helper.sock";
    const std::string applied = PowerHelperProtocol::encodeSetDisableSleepReply({true, std::nullopt});
    const std::string stale = PowerHelperProtocol::encodeSetDisableSleepReply({false, "stale"});
    ScriptedHelper helper(socketPath, {applied + stale, applied, applied});
    IoThread io;
    PowerHelperSocketConnector connector(io.executor(), socketPath);
    auto connection = connector.connect({[] { ADD_FAILURE() << "lost"; }, [](std::string) { ADD_FAILURE() << "failed"; }});
    for (int n = 0; n < 3; ++n) {
        std::promise<Reply> reply;
        connection->setDisableSleep(true, [&](bool ok, std::optional<std::string> error) { reply.set_value({ok, error}); });
        auto answer = reply.get_future();
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << n;
        EXPECT_EQ(answer.get(), Reply(true, std::nullopt)) << n;
    }
    connection->invalidate();
}

TEST(PowerHelperSocketConnector, AHelperThatDoesNotAnswerInTimeOrSendsAnEndlessLineIsGivenUp) {
    TemporaryDirectory folder;
    IoThread io;
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"silent", std::nullopt},
        {"endless line", std::string(PowerHelperSocketConnector::maxReplyLineBytes + 1, 'x')},
    };
    for (const auto& [name, answer] : cases) {
        const auto socketPath = folder.path() / (name.substr(0, 6) + ".sock");
        ScriptedHelper helper(socketPath, {answer});
        PowerHelperSocketConnector connector(io.executor(), socketPath, 300ms);
        std::promise<void> givenUp;
        auto connection = connector.connect({[&] { givenUp.set_value(); }, [&](std::string) { givenUp.set_value(); }});
        const auto started = std::chrono::steady_clock::now();
        connection->setDisableSleep(true, [&](bool, std::optional<std::string>) { ADD_FAILURE() << name << " answered"; });
        ASSERT_EQ(givenUp.get_future().wait_for(30s), std::future_status::ready) << name;
        // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << name;
    }
}

TEST(XdgAutostartEntry, RegistersOnceAndRespectsTheUsersChoice) {
    TemporaryDirectory home;
    const auto entry = home.path() / "config" / "autostart" / XdgAutostartEntry::entryFileName;
    XdgAutostartEntry item(entry, "/opt/tamzil host/bin/tamzil-host");
    EXPECT_EQ(item.status(), ServiceRegistrationStatus::notRegistered);
    item.registerService();
    EXPECT_EQ(item.status(), ServiceRegistrationStatus::enabled);
    std::ifstream in(entry);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("Exec=\"/opt/tamzil host/bin/tamzil-host\"\n"), std::string::npos) << text;
    writeFile(entry, "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(item.status(), ServiceRegistrationStatus::requiresApproval);
    EXPECT_EQ(XdgAutostartEntry::execValue("/a\"b$c%d"), R"("/a\\"b\\$c%%d")");
}

TEST(SystemFacts, PowerSupplies) {
    TemporaryDirectory root;
    const auto sys = root.path();
    writeFile(sys / "AC" / "type", "Mains\n");
    writeFile(sys / "AC" / "online", "1\n");
    writeFile(sys / "BAT0" / "type", "Battery\n");
    writeFile(sys / "BAT0" / "energy_now", "4999\n");
    writeFile(sys / "BAT0" / "energy_full", "10000\n");
    writeFile(sys / "BAT0" / "status", "Charging\n");
    writeFile(sys / "hidpp_battery_0" / "type", "Battery\n");
    writeFile(sys / "hidpp_battery_0" / "scope", "Device\n");
    const auto sources = PowerSources(sys).snapshot();
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 3u);
    const auto& battery = (*sources)[1];
    EXPECT_EQ(battery.type, "InternalBattery");
    EXPECT_EQ(battery.currentCapacity, 4999);
    EXPECT_EQ(battery.maxCapacity, 10000);
    EXPECT_EQ(battery.isCharging, true);
    EXPECT_EQ(battery.powerSourceState, "AC Power");
    EXPECT_EQ((*sources)[2].type, "Battery");  // a mouse's battery is no internal battery
    EXPECT_FALSE(PowerSources(sys / "absent").snapshot());
}

TEST(SystemFacts, InterfaceKindsAndPrimaryInterface) {
    TemporaryDirectory root;
    const auto net = root.path() / "net";
    writeFile(net / "wlp2s0" / "wireless" / "x", "");
    writeFile(net / "wlp2s0" / "type", "1\n");
    writeFile(net / "enp3s0" / "type", "1\n");
    writeFile(net / "enp3s0" / "device" / "x", "");
    writeFile(net / "br0" / "type", "1\n");
    writeFile(net / "br0" / "bridge" / "x", "");
    writeFile(net / "tun0" / "type", "65534\n");
    writeFile(net / "ppp0" / "type", "512\n");
    writeFile(root.path() / "route",
              "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
              "enp3s0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
              "enp3s0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
              "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
    NetworkFacts facts(net, root.path() / "route");
    const std::map<std::string, std::string> expected = {
        {"br0", "other"}, {"enp3s0", "ethernet"}, {"ppp0", "vpn"}, {"tun0", "vpn"}, {"wlp2s0", "wifi"}};
    EXPECT_EQ(facts.interfaceKinds(), expected);
    EXPECT_EQ(facts.primaryInterfaceName(), "wlp2s0");
    EXPECT_FALSE(NetworkFacts(net, root.path() / "absent").primaryInterfaceName());
    for (const auto& address : NetworkFacts::ipv4Addresses()) EXPECT_NE(address.ipv4.rfind("127.", 0), 0u);
}

TEST(SystemFacts, ThermalZonesAndStatistics) {
    TemporaryDirectory root;
    const auto zone = root.path() / "thermal_zone0";
    writeFile(zone / "temp", "91000\n");
    writeFile(zone / "trip_point_0_type", "passive\n");
    writeFile(zone / "trip_point_0_temp", "80000\n");
    writeFile(zone / "trip_point_1_type", "hot\n");
    writeFile(zone / "trip_point_1_temp", "90000\n");
    writeFile(zone / "trip_point_2_type", "critical\n");
    writeFile(zone / "trip_point_2_temp", "105000\n");
    EXPECT_EQ(SysfsThermalState(root.path()).current(), ThermalState::serious);
    EXPECT_EQ(SysfsThermalState(root.path() / "none").current(), ThermalState::nominal);

    writeFile(root.path() / "proc" / "stat", "cpu  4294967297 5 30 400 0 0 0\ncpu0 1 2 3 4\n");
    writeFile(root.path() / "proc" / "meminfo", "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n");
    HostStatistics statistics(root.path() / "proc");
    EXPECT_EQ(statistics.cpuCounters(), (HostStatistics::CpuCounters{1, 30, 400, 5}));  // wraps at 32 bits
    EXPECT_EQ(statistics.memory()->total, 1000u * 1024);
    EXPECT_EQ(statistics.memory()->available, 250u * 1024);
    EXPECT_FALSE(statistics.uptimeSeconds());
    EXPECT_TRUE(HostStatistics().uptimeSeconds());
    EXPECT_GT(HostStatistics::volumeCapacity(root.path())->total, 0);
    EXPECT_FALSE(HostStatistics::volumeCapacity(root.path() / "absent"));
}

}  // namespace
