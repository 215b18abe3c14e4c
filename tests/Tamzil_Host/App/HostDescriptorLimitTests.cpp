// The host program at a low descriptor limit: a phone fills it with terminals, runs, watchers and
// reads until calls fail for want of descriptors; every close, cancel and stop then succeeds and
// frees what it held, and every family serves again on the same process.
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/Processes/ChildSpawner.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcClient.hpp"
#include "TamzilBus/SignedRequest.hpp"
#include "tamzil/v1/exec/exec.pb.h"
#include "tamzil/v1/fs/fs.pb.h"
#include "tamzil/v1/git/git.pb.h"
#include "tamzil/v1/system/system.pb.h"
#include "tamzil/v1/terminal/terminal.pb.h"
#include "tests/Platform/CryptoTestKeys.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Tamzil_Host/App/HostProgram.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace tamzil::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The open descriptors of a process.
std::size_t descriptorCountOf(pid_t pid) {
    const fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

// The processes the host started that are still there, "<pid> (<comm>)": its descendants, and
// those of them that were orphaned back to this test, the fixture being a subreaper.
std::vector<std::string> processesStartedBy(pid_t host) {
    std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid: parent, comm
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        std::ifstream stat(entry->path() / "stat");
        pid_t pid = 0, parent = 0;
        std::string comm, state;
        if (stat >> pid >> comm >> state >> parent) table[pid] = {parent, comm};
    }
    std::vector<std::string> started;
    for (const auto& [pid, row] : table) {
        bool below = false;
        pid_t up = row.first;
        for (int depth = 0; depth < 64 && up > 1 && !below; ++depth) {
            below = up == host;
            up = table.contains(up) ? table[up].first : 0;
        }
        const bool orphan = row.first == ::getpid() && pid != host && row.second != "(nats-server)";
        // The host's spawner lives as long as the host, and this test's own as long as the test.
        const bool spawner = (row.first == host && row.second == "(tamzil-spawner)") || pid == platform::ChildSpawner::pid();
        if ((below || orphan) && !spawner) started.push_back(std::to_string(pid) + " " + row.second);
    }
    return started;
}

class HostDescriptorLimitTest : public ::testing::Test {
protected:
    static constexpr const char* hostId = "mac-test-1";
    // Low enough to reach with a few dozen handles, high enough for the host to start and sign in.
    static constexpr unsigned descriptorLimit = 256;

    testing::TemporaryDirectory folder;
    testing::TestTokenIssuer issuer;
    const std::string deviceToken = issuer.token("user-1", hostId, secondsFromNow(30 * 86'400), secondsFromNow(-60));
    testing::NatsTestServer nats{testing::NatsTestServer::Transport::plain, deviceToken};
    testing::LocalHttpsServer web;
    const fs::path home = folder.path() / "home";
    const fs::path work = home / "work";
    testing::TestP256SigningKey phoneKey;
    int nonces = 0;
    testing::IoThread io;
    std::shared_ptr<bus::BusConnection> phone;

    static double secondsFromNow(double seconds) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + seconds;
    }
    static void writeText(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A host signed in before, with phone-1 paired, and a workspace with one file.
    HostDescriptorLimitTest() {
        // Orphans of the program come back to this process, where the test finds them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        writeText(folder.path() / "authorities.pem", web.certificate());
        writeText(home / ".tamzil" / "mac-host-device-id", hostId);
        writeText(home / ".tamzil" / "credentials.json", R"({"accountName":"Ada","uid":"user-1","authMethod":"deviceToken"})");
        platform::FileKeychain keychain(platform::HostKeychain::fileStoreLocation(home / "data" / "tamzil-host"),
                                        platform::HostKeychain::service);
        EXPECT_TRUE(keychain.write(platform::HostKeychain::deviceTokenAccount, deviceToken));
        identity::TrustedDevices trusted(home / ".tamzil" / identity::TrustedDevices::fileName, {});
        trusted.add({"phone-1", testing::b64(phoneKey.rawPublicKey()), "Phone", "user-1",
                     std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())});
        writeText(home / ".zshrc", "");
        writeText(work / "notes.txt", "served at the limit\n");
    }
    ~HostDescriptorLimitTest() override {
        if (phone) io.run(phone->stop());
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::map<std::string, std::string> environment() const {
        auto variables = testing::hostProgramEnvironment(
            {home, folder.path() / "authorities.pem", folder.path(), nats.url(), web.url(""), issuer.pem()});
        variables["ASAN_OPTIONS"] = "detect_leaks=0";
        // At the limit, the vptr check's memory probe cannot open its pipe and reports a type
        // fault that is not there: this program alone goes on past such a report, and prints no
        // stack with it, which would start a symbolizer that stays as the host's child.
        variables["UBSAN_OPTIONS"] = "halt_on_error=0:print_stacktrace=0";
        return variables;
    }

    static boost::asio::awaitable<std::string> tokenOf(std::string token) { co_return token; }

    boost::asio::awaitable<std::optional<bus::BusOutgoingHeaders>> signature(std::string method, std::string payload) {
        co_return testing::phoneSignedHeaders(phoneKey, hostId, method, payload, "limit-nonce-" + std::to_string(++nonces));
    }

    boost::asio::awaitable<std::string> signedCall(std::string method, std::string payload) {
        const bus::BusRequestSigner signer = [this](std::string, std::string m, std::string p) {
            return signature(std::move(m), std::move(p));
        };
        const bus::BusRpcClient client(phone, bus::BusClientType::user, signer);
        std::string device = hostId;
        const auto reply = co_await client.call(std::move(device), std::move(method), std::move(payload), std::nullopt,
                                                bus::BusSeconds(30));
        co_return reply.payload;
    }

    // The reply's payload, or the error's text.
    struct Answer {
        bool ok = false;
        std::string text;
    };
    Answer call(const std::string& method, const std::string& payload) {
        try {
            return {true, io.run(signedCall(method, payload), 60s)};
        } catch (const bus::BusError& error) {
            return {false, error.what()};
        }
    }

    static boost::asio::awaitable<bool> connected(std::shared_ptr<bus::BusConnection> connection) {
        connection->start();
        co_return co_await connection->waitUntilConnected(bus::BusSeconds(30));
    }

    // phone-1 on the bus, once the host answers it: the session is announced a moment before
    // the host's request subscription is live.
    void connectPhone() {
        bus::BusConnectionConfig config;
        config.url = nats.url();
        config.name = "phone";
        config.userId = "user-1";
        config.deviceId = "phone-1";
        config.tokenProvider = [token = deviceToken](bool) { return tokenOf(token); };
        phone = bus::BusConnection::create(io.executor(), std::move(config));
        ASSERT_TRUE(io.run(connected(phone)));
        v1::system::PingRequest ping;
        ping.set_nonce("limit");
        ASSERT_TRUE(testing::eventually([&] { return call("system.ping", ping.SerializeAsString()).ok; }));
    }
};

TEST_F(HostDescriptorLimitTest, EveryCloseSucceedsAtTheLimitAndEveryFamilyServesAgainOnTheSameProcess) {
    testing::HostProgram host(TAMZIL_HOST_PROGRAM, environment(), testing::HostProgram::Terminal::none, descriptorLimit);
    host.waitForLine("bus up — rpc server registered");
    // Whatever a failed case leaves behind ends with it.
    const std::shared_ptr<void> strays(nullptr, [](void*) { testing::endStrayChildren(); });
    connectPhone();
    ASSERT_FALSE(HasFatalFailure()) << host.output();

    std::vector<std::string> terminals, runs, watches, refusals;
    int watchedFolders = 0;
    const auto refused = [&](const char* method, const Answer& answer) {
        refusals.push_back(std::string(method) + ": " + answer.text);
        return false;
    };
    const auto openTerminal = [&] {
        v1::terminal::CreateRequest request;
        request.mutable_workspace()->set_cwd(work.string());
        const auto answer = call("terminal.create", request.SerializeAsString());
        v1::terminal::CreateResponse created;
        if (!answer.ok || !created.ParseFromString(answer.text)) return refused("terminal.create", answer);
        terminals.push_back(created.session_id());
        return true;
    };
    const auto startRun = [&] {
        v1::exec::StartRequest request;
        request.mutable_workspace()->set_cwd(work.string());
        request.set_command(testing::untilKilledCommand);
        const auto answer = call("exec.start", request.SerializeAsString());
        v1::exec::StartResponse started;
        if (!answer.ok || !started.ParseFromString(answer.text)) return refused("exec.start", answer);
        runs.push_back(started.run_id());
        return true;
    };
    // Each watcher on a folder of its own, so that each holds a stream of its own.
    const auto startWatch = [&] {
        const auto watched = home / "watched" / std::to_string(++watchedFolders);
        fs::create_directories(watched);
        v1::fs::WatchStartRequest request;
        request.mutable_workspace()->set_cwd(watched.string());
        const auto answer = call("fs.watch_start", request.SerializeAsString());
        v1::fs::WatchStartResponse started;
        if (!answer.ok || !started.ParseFromString(answer.text)) return refused("fs.watch_start", answer);
        watches.push_back(started.watch_id());
        return true;
    };
    const auto read = [&] {
        v1::fs::ReadRequest request;
        request.mutable_workspace()->set_cwd(work.string());
        request.set_path("notes.txt");
        const auto answer = call("fs.read", request.SerializeAsString());
        v1::fs::ReadResponse contents;
        if (!answer.ok || !contents.ParseFromString(answer.text)) return refused("fs.read", answer);
        return contents.content() == "served at the limit\n" || refused("fs.read", {false, contents.content()});
    };
    // Every handle closed, each close answered without an error: the failures, empty when none.
    const auto closeAll = [&] {
        std::vector<std::string> failures;
        const auto expect = [&](const char* method, const std::string& payload, auto&& confirms) {
            const auto answer = call(method, payload);
            if (!answer.ok || !confirms(answer.text)) failures.push_back(std::string(method) + ": " + answer.text);
        };
        for (const auto& id : terminals) {
            v1::terminal::CloseRequest request;
            request.set_session_id(id);
            expect("terminal.close", request.SerializeAsString(), [](const std::string& reply) {
                v1::terminal::CloseResponse closed;
                return closed.ParseFromString(reply) && closed.closed();
            });
        }
        for (const auto& id : runs) {
            v1::exec::CancelRequest request;
            request.set_run_id(id);
            expect("exec.cancel", request.SerializeAsString(), [](const std::string&) { return true; });
        }
        for (const auto& id : watches) {
            v1::fs::WatchStopRequest request;
            request.set_watch_id(id);
            expect("fs.watch_stop", request.SerializeAsString(), [](const std::string& reply) {
                v1::fs::WatchStopResponse stopped;
                return stopped.ParseFromString(reply) && stopped.stopped();
            });
        }
        terminals.clear();
        runs.clear();
        watches.clear();
        return failures;
    };
    const auto nothingLeftBy = [&](std::size_t descriptors) {
        return processesStartedBy(host.pid()).empty() && descriptorCountOf(host.pid()) <= descriptors;
    };

    // Nothing is closed before the fill: what a close needs must be there from the start.
    const auto before = descriptorCountOf(host.pid());

    // Filled until a whole round is refused (or at a bound well past the limit).
    for (int round = 0; round < 100; ++round) {
        const bool terminalOpened = openTerminal();
        const bool runStarted = startRun();
        const bool watchStarted = startWatch();
        read();
        if (!terminalOpened && !runStarted && !watchStarted) break;
    }
    const bool descriptorsRanOut = std::any_of(refusals.begin(), refusals.end(), [](const std::string& refusal) {
        return refusal.find("Too many open files") != std::string::npos;
    });
    ASSERT_TRUE(descriptorsRanOut) << "never at the limit; refusals: " << ::testing::PrintToString(refusals);
    const auto held = terminals.size() + runs.size() + watches.size();

    // Every close, cancel and stop answers without an error, and each frees what it held: the
    // processes end and the descriptors come back, but for the few that a family makes once
    // at its first use (near 200 were held at the limit).
    EXPECT_EQ(closeAll(), std::vector<std::string>()) << held << " handles; " << host.output();
    EXPECT_TRUE(testing::eventually([&] { return nothingLeftBy(before + 8); }))
        << "left: " << ::testing::PrintToString(processesStartedBy(host.pid())) << ", descriptors "
        << descriptorCountOf(host.pid()) << " after " << held << " handles, " << before << " before\n" << host.output();

    // Every family serves again.
    refusals.clear();
    EXPECT_TRUE(openTerminal() && startWatch() && read()) << ::testing::PrintToString(refusals);
    v1::exec::RunRequest run;
    run.mutable_workspace()->set_cwd(work.string());
    run.set_command("git init -q -b main && echo ran");
    const auto ran = call("exec.run", run.SerializeAsString());
    v1::exec::RunResponse output;
    EXPECT_TRUE(ran.ok && output.ParseFromString(ran.text) && output.stdout() == "ran\n") << ran.text;
    v1::fs::LsRequest list;
    list.mutable_workspace()->set_cwd(work.string());
    const auto listed = call("fs.ls", list.SerializeAsString());
    v1::fs::LsResponse items;
    EXPECT_TRUE(listed.ok && items.ParseFromString(listed.text) && items.items_size() >= 1) << listed.text;
    v1::git::InfoRequest info;
    info.mutable_workspace()->set_cwd(work.string());
    const auto described = call("git.info", info.SerializeAsString());
    v1::git::InfoResponse repository;
    EXPECT_TRUE(described.ok && repository.ParseFromString(described.text) && repository.branch() == "main")
        << described.text;
    EXPECT_EQ(closeAll(), std::vector<std::string>());
    // A closed shell that ignores SIGTERM ends at the kill sweep; a quit before it would leave it behind.
    EXPECT_TRUE(testing::eventually([&] { return processesStartedBy(host.pid()).empty(); }))
        << ::testing::PrintToString(processesStartedBy(host.pid()));

    host.signal(SIGTERM);
    const auto status = host.waitForExit(30s);
    ASSERT_TRUE(status) << host.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.output();
    EXPECT_EQ(testing::strayChildren(), std::vector<std::string>());
    EXPECT_EQ(host.output().find("ERROR: AddressSanitizer"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace tamzil::app
