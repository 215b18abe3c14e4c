// The tamzil-host program from outside: its launch lines in order, the bus session it opens
// with a request served, and its quit on SIGTERM and SIGINT within the watchdog's bound.
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Tamzil_Host/App/AppDelegate.hpp"
#include "Tamzil_Host/App/HostSettings.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcClient.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "Tamzil_Host/Identity/PairingProtocol.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "Tamzil_Host/Watchers/ClientLeaseStore.hpp"
#include "Platform/Files/UserDefaults.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilBus/SignedRequest.hpp"
#include "tamzil/v1/agent/agent_turn.pb.h"
#include "tamzil/v1/android/android.pb.h"
#include "tamzil/v1/exec/exec.pb.h"
#include "tamzil/v1/fs/fs.pb.h"
#include "tamzil/v1/system/system.pb.h"
#include "tamzil/v1/terminal/terminal.pb.h"
#include "Platform/Power/PowerHelper.hpp"
#include "Platform/SystemFacts/ComputerName.hpp"
#include "Tamzil_Host/Processes/HostInstance.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/Platform/CryptoTestKeys.hpp"
#include "tests/Platform/FakeSystemServices.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Platform/PrivateDbusDaemon.hpp"
#include "tests/Tamzil_Host/App/HostProgram.hpp"
#include "Platform/Threads/DiskCallFilter.hpp"
#include "tests/Tamzil_Host/AppBuilds/AndroidFakeProject.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorXFixture.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tamzil::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostProgram;
using testing::endStrayChildren;
using testing::strayChildren;

constexpr const char* hostDeviceId = "mac-test-1";
constexpr double day = 86'400;

double nowSeconds() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Whether the process maps a library whose file name contains the fragment.
bool mapsLibrary(pid_t pid, const std::string& fragment) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

// The inodes of the TCP sockets whose far end is the port on this machine: the clients of the server there.
std::set<std::string> socketsConnectedToPort(int port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const auto colon = remote.rfind(':');
            if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port && inode != "0")
                inodes.insert(inode);
        }
    }
    return inodes;
}

// The inodes of the sockets among the process's descriptors.
std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error), end; !error && fd != end; fd.increment(error)) {
        const auto target = fs::read_symlink(fd->path(), error).string();
        if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// Every process but this test that holds one of the sockets: "<pid> <comm>".
std::vector<std::string> holdersOf(const std::set<std::string>& sockets) {
    std::vector<std::string> holders;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const auto name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
        for (const auto& socket : socketsOf(std::stoi(name)))
            if (sockets.count(socket)) {
                std::ifstream comm(entry->path() / "comm");
                std::string command;
                std::getline(comm, command);
                holders.push_back(name + " " + command);
            }
    }
    return holders;
}

// The processes below one, each held through a pidfd taken as it is listed; one that has ended
// by then is left out.
std::vector<int> heldDescendants(pid_t pid) {
    std::vector<int> held;
    for (const pid_t child : host::ProcessTree::descendants(pid)) {
        const int end = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (end >= 0) held.push_back(end);
    }
    return held;
}

// The processes whose parent is this test, other than its nats-server and those it started
// itself (`own`, listed before), that still run: the orphans of a host that ended come back
// here. Those that ended are reaped.
std::vector<std::string> runningStrays(const std::vector<std::string>& own = {}) {
    std::vector<std::string> running;
    for (const auto& stray : strayChildren()) {
        if (std::find(own.begin(), own.end(), stray) != own.end()) continue;
        const pid_t pid = std::stoi(stray);
        siginfo_t end{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOHANG) == 0 && end.si_pid == pid) continue;
        std::ifstream command("/proc/" + stray.substr(0, stray.find(' ')) + "/cmdline");
        std::string line((std::istreambuf_iterator<char>(command)), {});
        std::replace(line.begin(), line.end(), '\0', ' ');
        running.push_back(stray + " " + line);
    }
    return running;
}

// Run as a command's child: on the first SIGTERM or SIGHUP it starts one more child that
// ignores both, and ignores them itself from then on. Its shell (the group's leader) is what
// an end of the run kills first, so it and the child it starts are no longer below the host.
constexpr const char* stubbornScript =
    "trap 'trap \"\" TERM HUP; sh -c \"echo started > late; exec sleep 300\" &' TERM HUP\n"
    "echo $$ > stubborn.tmp && mv stubborn.tmp stubborn\n"
    "while :; do sleep 1; done\n";

// Starts the phone's connection: whether it connected within 10 s.
boost::asio::awaitable<bool> phoneConnects(std::shared_ptr<bus::BusConnection> phone) {
    phone->start();
    co_return co_await phone->waitUntilConnected(bus::BusSeconds(10));
}

class HostProgramTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::TestTokenIssuer issuer;
    const std::string deviceToken = issuer.token("user-1", hostDeviceId, nowSeconds() + 30 * day, nowSeconds() - 60);
    // The device token is what the host authorizes with on the bus.
    testing::NatsTestServer nats{testing::NatsTestServer::Transport::plain, deviceToken};
    testing::LocalHttpsServer web;
    const fs::path home = folder.path() / "home";

    HostProgramTest() {
        // Orphans of the program come back to this process, where the test finds them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Only the web API's authority: both test authorities share one name, and a store holding
        // both would check the server against the first.
        writeFile(folder.path() / "authorities.pem", web.certificate());
        writeFile(home / ".tamzil" / "mac-host-device-id", hostDeviceId);
    }
    ~HostProgramTest() override {
        ::kill(nats.pid(), SIGCONT);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::map<std::string, std::string> environment() const {
        auto variables = testing::hostProgramEnvironment(
            {home, folder.path() / "authorities.pem", folder.path(), nats.url(), web.url(""), issuer.pem()});
        variables["ASAN_OPTIONS"] = "detect_leaks=0";
        return variables;
    }
    // For a quit that must end without the teardown watchdog: one that never fires within the
    // case's wait, so the exit itself shows the quit needed none.
    std::map<std::string, std::string> environmentWithoutWatchdog() const {
        auto variables = environment();
        variables[AppDelegate::teardownWatchdogVariable] = "600000";
        return variables;
    }

    // A host that signed in before: its account file and its device token in the file keychain.
    void seedSignedIn() const {
        writeFile(home / ".tamzil" / "credentials.json",
                  R"({"accountName":"Ada","uid":"user-1","authMethod":"deviceToken"})");
        platform::FileKeychain keychain(platform::HostKeychain::fileStoreLocation(home / "data" / "tamzil-host"),
                                        platform::HostKeychain::service);
        ASSERT_TRUE(keychain.write(platform::HostKeychain::deviceTokenAccount, deviceToken));
    }

    // A phone paired with the host before it started, as the pairing would have left it.
    void seedPairedPhone() const {
        identity::TrustedDevices trusted(home / ".tamzil" / identity::TrustedDevices::fileName, {});
        trusted.add({"phone-1", testing::b64(phoneKey.rawPublicKey()), "Phone", "user-1",
                     std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())});
    }

    boost::asio::awaitable<std::optional<bus::BusOutgoingHeaders>> pairingSignature(std::string method,
                                                                                     std::string payload) {
        co_return testing::phoneSignedHeaders(phoneKey, hostDeviceId, method, payload, "nonce-" + std::to_string(++nonces));
    }

    boost::asio::awaitable<std::string> call(std::shared_ptr<bus::BusConnection> phone, std::string method,
                                             std::string payload, bool sign,
                                             std::optional<bus::BusOutgoingHeaders> headers = std::nullopt) {
        std::optional<bus::BusRequestSigner> signer;
        if (sign)
            signer = [this](std::string, std::string m, std::string p) { return pairingSignature(std::move(m), std::move(p)); };
        bus::BusRpcClient client(phone, bus::BusClientType::user, signer);
        std::string host = hostDeviceId;
        const bus::BusSeconds timeout(10);
        const auto reply = co_await client.call(std::move(host), std::move(method), std::move(payload), std::move(headers), timeout);
        co_return reply.payload;
    }

    static boost::asio::awaitable<std::string> constant(std::string value) { co_return value; }

    // The connection of phone-1 of user-1 to the test's bus, not started.
    std::shared_ptr<bus::BusConnection> makePhone(testing::IoThread& io) const {
        bus::BusConnectionConfig config;
        config.url = nats.url();
        config.name = "phone";
        config.userId = "user-1";
        config.deviceId = "phone-1";
        config.tokenProvider = [token = deviceToken](bool) { return constant(token); };
        return bus::BusConnection::create(io.executor(), std::move(config));
    }

    // A phone of user-1 on the same bus calls the host: the reply's payload, or the error's text.
    // With retries of 0 s, one call is made.
    std::string callFromPhone(const std::string& method, const std::string& payload, bool sign = false,
                              const std::optional<bus::BusOutgoingHeaders>& headers = std::nullopt,
                              std::chrono::seconds retries = 30s) {
        ::setenv("SSL_CERT_FILE", (folder.path() / "authorities.pem").c_str(), 1);
        testing::IoThread io;
        auto phone = makePhone(io);
        std::string answer = "not connected";
        // The host announces its session a moment before its request subscription is live.
        const auto until = std::chrono::steady_clock::now() + retries;
        if (io.run(phoneConnects(phone))) {
            for (;;) {
                try {
                    answer = io.run(call(phone, method, payload, sign, headers), 15s);
                    break;
                } catch (const bus::BusError& error) {
                    answer = error.what();
                    if (std::chrono::steady_clock::now() >= until) break;
                }
            }
        }
        io.run(phone->stop());
        ::unsetenv("SSL_CERT_FILE");
        return answer;
    }

    // Unsigned starts from the phone until the host answers one: its frame, or nothing after 30 s.
    static boost::asio::awaitable<std::optional<v1::agent::AgentTurnEnvelope>> unsignedStart(
        std::shared_ptr<bus::BusConnection> phone) {
        auto frames = phone->subscribe("agent.frames.user-1.>");
        co_await phone->flush();
        const std::string dispatch = std::string("agent.dispatch.user-1.") + hostDeviceId;
        for (int attempt = 1; attempt <= 30; ++attempt) {
            v1::agent::AgentTurnEnvelope start;
            start.set_turn_id("unsigned-" + std::to_string(attempt));
            start.set_agent(v1::agent::AGENT_KIND_CODEX);
            start.set_kind(v1::agent::AGENT_TURN_START);
            start.mutable_start()->set_prompt("run the tests");
            const std::string payload = start.SerializeAsString();
            co_await phone->publish(dispatch, payload);
            std::optional<bus::BusMessage> frame;
            try {
                frame = co_await bus::testing::nextWithin(frames, 1s);
            } catch (const std::runtime_error&) {
                continue;  // the host's subscription was not live yet
            }
            v1::agent::AgentTurnEnvelope answer;
            if (frame && answer.ParseFromString(frame->payload)) co_return answer;
        }
        co_return std::nullopt;
    }

    std::optional<v1::agent::AgentTurnEnvelope> unsignedStartFromPhone() {
        testing::IoThread io;
        auto phone = makePhone(io);
        std::optional<v1::agent::AgentTurnEnvelope> answer;
        if (io.run(phoneConnects(phone))) answer = io.run(unsignedStart(phone), 45s);
        io.run(phone->stop());
        return answer;
    }

    // A terminal of the phone in the folder; whether the host made it.
    bool createTerminal(const fs::path& work) {
        v1::terminal::CreateRequest create;
        create.mutable_workspace()->set_cwd(work.string());
        v1::terminal::CreateResponse created;
        return created.ParseFromString(callFromPhone("terminal.create", create.SerializeAsString(), true));
    }

    // A command started in the folder (exec.start); whether the host started it.
    bool startCommand(const fs::path& work, const std::string& command) {
        v1::exec::StartRequest start;
        start.mutable_workspace()->set_cwd(work.string());
        start.set_command(command);
        v1::exec::StartResponse started;
        return started.ParseFromString(callFromPhone("exec.start", start.SerializeAsString(), true));
    }

    // The phone unpairs itself, with one call: the answer's payload or error.
    // The host's line for an unpair it has begun to serve.
    static constexpr const char* unpairReceived = R"("event":"pairing.revoke")";

    std::string revokeOwnPairing() {
        namespace P = identity::PairingProtocol;
        const auto unpair = testing::b64(phoneKey.signRaw(P::unpairStatement("user-1", hostDeviceId, "phone-1")));
        return callFromPhone("pairing.revoke", P::encode(P::RevokeRequest{"phone-1", unpair}), false, std::nullopt, 0s);
    }

    // A host that signed in before with the phone paired, and the folder its work runs in.
    fs::path signedInWorkFolder() const {
        seedSignedIn();
        seedPairedPhone();
        const auto work = home / "work";
        fs::create_directories(work);
        return work;
    }

    // The home's folders (made where missing, their files kept) moved onto the disk, linked from their places.
    void moveOntoDisk(testing::FuseMirror& disk, std::initializer_list<const char*> folders) const {
        for (const char* name : folders) {
            fs::create_directories(home / name);
            fs::copy(home / name, disk.root() / name, fs::copy_options::recursive);
            fs::remove_all(home / name);
            fs::create_directory_symlink(disk.root() / name, home / name);
        }
    }

    std::string pingFromPhone(const std::string& nonce) {
        tamzil::v1::system::PingRequest request;
        request.set_nonce(nonce);
        tamzil::v1::system::PingResponse response;
        const auto reply = callFromPhone("system.ping", request.SerializeAsString());
        return response.ParseFromString(reply) ? response.nonce() : reply;
    }

    testing::TestP256SigningKey phoneKey;
    std::atomic<int> nonces{0};
};

TEST_F(HostProgramTest, LaunchesInOrderServesARequestAndQuitsOnSigtermWhileTheBusIsSilent) {
    seedSignedIn();
    seedPairedPhone();
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());

    const auto launched = host.waitForLine("[app] Host launched");
    EXPECT_NE(host.lines()[launched].find(R"({"device":"mac-test-1","hostname":)"), std::string::npos) << host.output();
    EXPECT_NE(host.lines()[launched].find(R"("dev":false})"), std::string::npos);
    // The push registration answers later, and the bus comes up on its own: after the launch line, in any order.
    const auto pushFailed = host.waitForLine("[AppDelegate] APNs register failed: ", launched);
    const auto headless = host.waitForLine("[app] no display — running headless", launched);
    const auto busUp = host.waitForLine("bus up — rpc server registered", launched);
    EXPECT_GT(std::min({pushFailed, headless, busUp}), launched);
    EXPECT_EQ(host.waitForLine("[app] Host launched"), 0u) << "the launch line comes first:\n" << host.output();

    // Launch step 3, the reaping of orphaned managed services, comes before the bus.
    const auto reaped = host.waitForLine("[Env] boot reconcile done — reaped 0 orphan(s)", launched);
    EXPECT_LT(reaped, busUp);

    EXPECT_EQ(pingFromPhone("n-42"), "n-42");
    host.waitForLine("[natsrpc] RPC served over bus");
    // Headless, the program never loads the windows' libraries.
    EXPECT_FALSE(mapsLibrary(host.pid(), "libQt6"));

    // The workspace families are served: a paired phone reads a file of a workspace.
    writeFile(home / "work" / "notes.txt", "served by the host\n");
    v1::fs::ReadRequest read;
    read.mutable_workspace()->set_cwd((home / "work").string());
    read.set_path("notes.txt");
    v1::fs::ReadResponse contents;
    ASSERT_TRUE(contents.ParseFromString(callFromPhone("fs.read", read.SerializeAsString(), true)));
    EXPECT_EQ(contents.content(), "served by the host\n");
    // ...and watches it: the watchers joined the fs family.
    v1::fs::WatchStartRequest watch;
    watch.mutable_workspace()->set_cwd((home / "work").string());
    v1::fs::WatchStartResponse watching;
    ASSERT_TRUE(watching.ParseFromString(callFromPhone("fs.watch_start", watch.SerializeAsString(), true)));
    EXPECT_EQ(watching.watch_id().size(), 36u);

    // The bus server goes silent: the teardown cannot finish, and the watchdog ends the wait.
    ASSERT_EQ(::kill(nats.pid(), SIGSTOP), 0);
    const auto asked = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    const auto status = host.waitForExit(30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM:\n" << host.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(took, 30s);
    ::kill(nats.pid(), SIGCONT);
    EXPECT_EQ(strayChildren(), std::vector<std::string>());
}

// The program's threads that run under a seccomp filter, by their names.
std::vector<std::string> filteredThreads(pid_t program) {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task")) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        bool filtered = false;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("Seccomp:")) filtered = line.find('2') != std::string::npos;
        }
        if (filtered) names.push_back(name);
    }
    return names;
}

// The lines the disk call filter logged, each call and path said once.
std::vector<std::string> trappedCallLines(const std::vector<std::string>& lines) {
    std::vector<std::string> trapped;
    for (const auto& line : lines)
        if (line.find("[disk] disk call on a thread that calls share {\"call\":") != std::string::npos) trapped.push_back(line);
    return trapped;
}

TEST_F(HostProgramTest, WithTheDiskCallFilterSwitchItsLoopsRunFilteredSayEachTrappedCallOnceAndServe) {
    seedSignedIn();
    seedPairedPhone();
    auto variables = environment();
    variables[platform::DiskCallFilter::environmentSwitch] = "log";
    HostProgram host(TAMZIL_HOST_PROGRAM, variables);
    host.waitForLine("bus up — rpc server registered");
    EXPECT_EQ(pingFromPhone("n-7"), "n-7");
    writeFile(home / "work" / "notes.txt", "served with the filter on\n");
    v1::fs::ReadRequest read;
    read.mutable_workspace()->set_cwd((home / "work").string());
    read.set_path("notes.txt");
    v1::fs::ReadResponse contents;
    ASSERT_TRUE(contents.ParseFromString(callFromPhone("fs.read", read.SerializeAsString(), true)));
    EXPECT_EQ(contents.content(), "served with the filter on\n");
    v1::exec::RunRequest run;
    run.mutable_workspace()->set_cwd((home / "work").string());
    run.set_command("echo started-by-a-filtered-loop");
    v1::exec::RunResponse ran;
    ASSERT_TRUE(ran.ParseFromString(callFromPhone("exec.run", run.SerializeAsString(), true)));
    EXPECT_EQ(ran.stdout(), "started-by-a-filtered-loop\n") << ran.stderr() << host.output();
    // The I/O loops (and what they start) run under the filter; the process's first thread does not.
    const auto filtered = filteredThreads(host.pid());
    EXPECT_GE(filtered.size(), 2u) << host.output();
    host.signal(SIGTERM);
    EXPECT_TRUE(host.waitForExit(30s)) << host.output();
    // Each trapped call is said with its thread, once per call and path.
    auto trapped = trappedCallLines(host.lines());
    for (auto& line : trapped) line = line.substr(0, line.find(",\"thread\":"));
    std::sort(trapped.begin(), trapped.end());
    EXPECT_EQ(std::adjacent_find(trapped.begin(), trapped.end()), trapped.end()) << host.output();
}

// Whether the host's presence goodbye ("offline":true) comes on the subscription in time.
bool presenceGoodbyeComes(testing::IoThread& io, bus::BusStream<bus::BusMessage>& presence) {
    const auto goodbye = [&]() -> boost::asio::awaitable<bool> {
        for (;;) {
            const auto record = co_await bus::testing::nextWithin(presence, 30s);
            if (!record) co_return false;
            if (record->payload.find(R"("offline":true)") != std::string::npos) co_return true;
        }
    };
    try {
        return io.run(goodbye(), 60s);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        return false;
    }
}

// A phone of the user that watches the host's presence record, made before a quit to see its goodbye.
class PresenceWatch {
public:
    PresenceWatch(const fs::path& authorities, const std::function<std::shared_ptr<bus::BusConnection>(testing::IoThread&)>& makePhone)
        : authorities_(authorities), phone_(makePhone(io_)) {
        connected_ = io_.run(phoneConnects(phone_));
        if (connected_) presence_.emplace(phone_->subscribe(bus::BusSubjects::presence("user-1", hostDeviceId)));
        if (connected_) io_.run(phone_->flush());
    }
    ~PresenceWatch() { io_.run(phone_->stop()); }

    bool connected() const { return connected_; }
    bool goodbyeComes() { return presence_ && presenceGoodbyeComes(io_, *presence_); }

private:
    // The phone trusts the test's web authority while the watch lasts.
    struct Authorities {
        explicit Authorities(const fs::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
        ~Authorities() { ::unsetenv("SSL_CERT_FILE"); }
    };

    Authorities authorities_;
    testing::IoThread io_;
    std::shared_ptr<bus::BusConnection> phone_;
    bool connected_ = false;
    std::optional<bus::BusStream<bus::BusMessage>> presence_;
};

// After a quit while its disk hangs: once the disk answers, the host (a zombie held by the
// thread in the write until then) exits cleanly.
void expectCleanExitOnceTheDiskAnswers(testing::FuseMirror& disk, HostProgram& host) {
    EXPECT_GE(disk.blocked(), 1);
    disk.release();
    const auto status = host.waitForExit(30s);
    ASSERT_TRUE(status) << "the host still runs once its disk answered:\n" << host.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.output();
}

// A quit while a write of the home's state hangs on its disk (a dead network mount): the thread
// in the write cannot be ended, but the host still says its goodbye on the bus, ends the
// terminal's shell and exits while that write waits, all within its watchdog.
TEST_F(HostProgramTest, AQuitWhileAStateWriteHangsLeavesTheBusAndEndsItsShellWhileTheWriteWaits) {
    if (!testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount can be made here";
    testing::FuseMirror disk;
    // The home's state folder lies on the disk that will stop answering.
    moveOntoDisk(disk, {".tamzil"});
    const auto work = signedInWorkFolder();
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    host.waitForLine("bus up — rpc server registered");

    ASSERT_TRUE(createTerminal(work)) << host.output();
    const auto shells = host::ProcessTree::descendants(host.pid());
    ASSERT_FALSE(shells.empty()) << "no shell runs for the terminal";
    std::vector<int> shellEnds;
    for (const pid_t shell : shells) shellEnds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, shell, 0)));

    PresenceWatch watch(folder.path() / "authorities.pem", [&](testing::IoThread& io) { return makePhone(io); });
    ASSERT_TRUE(watch.connected());

    // The phone unpairs itself: the trusted list's write never ends.
    disk.hang("write,fsync", "/.tamzil");
    std::thread revoke([&] { revokeOwnPairing(); });
    const std::shared_ptr<void> joined(nullptr, [&](void*) {
        disk.release();
        revoke.join();
    });
    // The unpair has reached the host, so the write that waits is its own.
    host.waitForLine(unpairReceived);
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << host.output();

    host.signal(SIGTERM);
    EXPECT_TRUE(watch.goodbyeComes()) << "no presence goodbye while the write hangs:\n" << host.output();
    for (const int end : shellEnds) {
        pollfd ended{end, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "the terminal's shell still runs:\n" << host.output();
        ::close(end);
    }
    // The host has ended all but the thread in the write, which the kernel holds: the process
    // shows as a zombie with that one thread left.
    const auto processState = [&] {
        std::ifstream stat("/proc/" + std::to_string(host.pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    };
    EXPECT_TRUE(testing::eventually([&] { return processState() == 'Z'; })) << host.output();
    // All of it while the write still waits on the disk.
    expectCleanExitOnceTheDiskAnswers(disk, host);
}

// A quit while the writes of the home's state and settings hang on their disk (the trusted
// list's, the file mirror's database's, a watch lease's), with commands and terminals running:
// the host still says its goodbye on the bus, ends every child it started, and the unpair a
// phone sent just before gets an answer from the host, all while the writes wait.
TEST_F(HostProgramTest, AQuitWhileStateWritesHangSaysGoodbyeEndsEveryChildAndAnswersTheUnpairSentBefore) {
    if (!testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount can be made here";
    // Whatever the host leaves ends with the case, after the disk's own process has ended.
    const std::shared_ptr<void> strays(nullptr, [](void*) { endStrayChildren(); });
    testing::FuseMirror disk;
    // The home's state folder and its settings lie on the disk that will stop answering.
    moveOntoDisk(disk, {".tamzil", "config"});
    const auto work = signedInWorkFolder();
    writeFile(work / "stubborn.sh", stubbornScript);
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    host.waitForLine("bus up — rpc server registered");

    for (int terminal = 0; terminal < 2; ++terminal) ASSERT_TRUE(createTerminal(work)) << host.output();
    for (const char* command : {"echo $$ > started.tmp && mv started.tmp started && sleep 300", "sh stubborn.sh; true"})
        ASSERT_TRUE(startCommand(work, command)) << host.output();
    for (const char* marker : {"started", "stubborn"})
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(work / marker); })) << marker << "\n" << host.output();
    v1::fs::WatchStartRequest watch;
    watch.mutable_workspace()->set_cwd(work.string());
    v1::fs::WatchStartResponse watching;
    ASSERT_TRUE(watching.ParseFromString(callFromPhone("fs.watch_start", watch.SerializeAsString(), true))) << host.output();
    const auto children = heldDescendants(host.pid());
    ASSERT_GE(children.size(), 4u) << host.output();

    PresenceWatch presence(folder.path() / "authorities.pem", [&](testing::IoThread& io) { return makePhone(io); });
    ASSERT_TRUE(presence.connected());

    disk.hang("write,fsync", "/");
    // The mirror's database takes the watched workspace's changes.
    writeFile(work / "changed.txt", "changed while the disk hangs\n");
    // The phone unpairs itself: the trusted list's write and the end of its watch lease hang.
    std::string revoked;
    std::thread revoke([&] { revoked = revokeOwnPairing(); });
    const std::shared_ptr<void> joined(nullptr, [&](void*) {
        disk.release();
        if (revoke.joinable()) revoke.join();
    });
    // The mirror's write, a watch lease's and a start of a child can hang before the unpair has
    // even reached the host, which a quit then leaves unanswered: only its own line shows it came.
    host.waitForLine(unpairReceived);
    // The trusted list's write and the mirror's, at least; a start of a child that closes the
    // host's descriptors of the disk can wait on them too.
    ASSERT_TRUE(disk.waitUntilBlocked(2)) << disk.blocked() << "\n" << host.output();

    const auto own = strayChildren();
    host.signal(SIGTERM);
    EXPECT_TRUE(presence.goodbyeComes()) << "no presence goodbye while the writes hang:\n" << host.output();
    for (const int child : children) {
        pollfd ended{child, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "a child of the host outlived it:\n" << host.output();
        ::close(child);
    }
    EXPECT_TRUE(testing::eventually([&] { return runningStrays(own).empty(); }))
        << ::testing::PrintToString(runningStrays(own)) << "\n" << host.output();
    // The unpair's answer came from the host before its session ended, not the caller's own
    // time-out: the quit's (it comes first but on a machine that stalls for seconds), or that
    // of the list's write bound.
    revoke.join();
    const bool answeredByQuit = revoked.find(bus::BusRpcServer::stoppedText) != std::string::npos;
    const bool answeredAtBound = revoked.find("failed to persist authorized_keys.json") != std::string::npos;
    EXPECT_TRUE(answeredByQuit || answeredAtBound) << revoked << "\n" << host.output();
    expectCleanExitOnceTheDiskAnswers(disk, host);
}

// Writes of the state files killed midway (a quit while their disk hung) leave their temporaries
// where the file system has no unnamed files: the next start removes those, and nothing else.
TEST_F(HostProgramTest, TheNextStartRemovesTheTemporariesOfKilledStateWrites) {
    const auto defaults = home / "config" / "tamzil-host";
    const std::vector<fs::path> left = {home / ".tamzil" / ".authorized_keys.json.Ab12Cd",
                                        home / ".tamzil" / ".credentials.json.x9Y8z7", defaults / ".defaults.json.q1W2e3"};
    const std::vector<fs::path> kept = {home / ".tamzil" / ".authorized_keys.json.too-long", home / ".tamzil" / ".notes.json.Ab12Cd",
                                        defaults / ".defaults.json.q1W2e", home / "work" / ".defaults.json.q1W2e3"};
    for (const auto& file : left) writeFile(file, "[");
    for (const auto& file : kept) writeFile(file, "[");
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    host.waitForLine("[Env] boot reconcile done");
    for (const auto& file : left) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForExit(30s)) << host.output();
}

// A phone that unpairs itself loses its watch at once, the stored copy too; a stored watch of a
// device the trusted list does not hold is not restored at the start.
TEST_F(HostProgramTest, AnUnpairedPhoneLosesItsWatchAndAStoredWatchOfAnUntrustedDeviceIsDropped) {
    seedSignedIn();
    seedPairedPhone();
    const auto work = home / "work";
    fs::create_directories(work);
    v1::Workspace workspace;
    workspace.set_cwd(work.string());
    const auto defaultsFile = home / "config" / "tamzil-host" / platform::UserDefaults::fileName;
    const auto storedDevices = [&] {
        std::vector<std::string> devices;
        if (const auto stored = watchers::ClientLeaseStore(defaultsFile).load())
            for (const auto& entry : *stored) devices.push_back(entry.busDeviceId);
        return devices;
    };
    const auto inAnHour = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + 1h).time_since_epoch()).count();
    platform::UserDefaults(defaultsFile)
        .set(watchers::ClientLeaseStore::key,
             watchers::ClientLeaseStore::encode(
                 {{"STALE", work.string(), workspace.SerializeAsString(), "user-1.phone-2", "phone-2", inAnHour}}));
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    host.waitForLine("bus up — rpc server registered");
    EXPECT_TRUE(testing::eventually([&] { return storedDevices().empty(); })) << host.output();

    v1::fs::WatchStartRequest watch;
    *watch.mutable_workspace() = workspace;
    v1::fs::WatchStartResponse watching;
    ASSERT_TRUE(watching.ParseFromString(callFromPhone("fs.watch_start", watch.SerializeAsString(), true)));
    // The store writes behind the grant: the case waits for the write to land.
    EXPECT_TRUE(testing::eventually([&] { return storedDevices() == std::vector<std::string>{"phone-1"}; }))
        << host.output();

    namespace P = identity::PairingProtocol;
    const auto unpair = testing::b64(phoneKey.signRaw(P::unpairStatement("user-1", hostDeviceId, "phone-1")));
    const auto answer = callFromPhone("pairing.revoke", P::encode(P::RevokeRequest{"phone-1", unpair}));
    EXPECT_TRUE(P::decode<P::RevokeResponse>(answer).revoked) << answer;
    host.waitForLine("ended client watch of a device no longer trusted");
    EXPECT_TRUE(testing::eventually([&] { return storedDevices().empty(); })) << host.output();
    v1::fs::ReadRequest read;
    *read.mutable_workspace() = workspace;
    read.set_path(".");
    EXPECT_NE(callFromPhone("fs.read", read.SerializeAsString(), true, std::nullopt, 0s).find("this device is not paired with this Mac"),
              std::string::npos);
    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForExit(30s)) << host.output();
}

// A watch_stop answered just before a quit, with the settings' disk slow (not stuck): the quit
// stores the last list of watches before the process goes, so the next start, which reads that
// file, finds the stopped watch gone.
TEST_F(HostProgramTest, AWatchStoppedJustBeforeAQuitOnASlowDiskDoesNotComeBack) {
    if (!testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount can be made here";
    testing::FuseMirror disk;
    moveOntoDisk(disk, {"config"});
    const auto work = signedInWorkFolder();
    const auto defaultsFile = home / "config" / "tamzil-host" / platform::UserDefaults::fileName;
    const auto storedTokens = [&] {
        std::vector<std::string> tokens;
        if (const auto stored = watchers::ClientLeaseStore(defaultsFile).load())
            for (const auto& entry : *stored) tokens.push_back(entry.token);
        return tokens;
    };
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    host.waitForLine("bus up — rpc server registered");
    v1::fs::WatchStartRequest watch;
    watch.mutable_workspace()->set_cwd(work.string());
    v1::fs::WatchStartResponse watching;
    ASSERT_TRUE(watching.ParseFromString(callFromPhone("fs.watch_start", watch.SerializeAsString(), true))) << host.output();
    ASSERT_TRUE(testing::eventually([&] { return storedTokens() == std::vector<std::string>{watching.watch_id()}; }))
        << host.output();

    disk.delay(20ms);
    v1::fs::WatchStopRequest stop;
    stop.set_watch_id(watching.watch_id());
    v1::fs::WatchStopResponse stopped;
    ASSERT_TRUE(stopped.ParseFromString(callFromPhone("fs.watch_stop", stop.SerializeAsString(), true))) << host.output();
    ASSERT_TRUE(stopped.stopped());
    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForExit(30s)) << host.output();
    disk.clear();
    EXPECT_TRUE(storedTokens().empty()) << host.output();
}

// A phone that unpairs itself while its Android build streams: the log to it stops at once,
// the build is the user's and goes on to its end.
TEST_F(HostProgramTest, AnUnpairedPhonesBuildLogStopsWhileItsBuildGoesOn) {
    seedSignedIn();
    seedPairedPhone();
    const auto work = home / "work" / "Shop";
    const host::testing::AndroidFakeProject project{work, "rootProject.name = \"Shop\"\ninclude(\":app\")\n", {"app"}};
    project.setScenario("GRADLE_GATE=1");
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    host.waitForLine("bus up — rpc server registered");

    v1::android::BuildRequest request;
    request.mutable_workspace()->set_cwd(work.string());
    request.set_project_path(".");
    bus::BusOutgoingHeaders stream;
    stream["X-Stream-Subject"] = "device.event.user-1.phone-1.android.build";
    v1::android::BuildResponse started;
    ASSERT_TRUE(started.ParseFromString(callFromPhone("android.start_build", request.SerializeAsString(), true, stream)));
    ASSERT_FALSE(started.build().build_id().empty()) << host.output();
    ASSERT_TRUE(testing::eventually([&] { return project.waiting(); })) << host.output();

    namespace P = identity::PairingProtocol;
    const auto unpair = testing::b64(phoneKey.signRaw(P::unpairStatement("user-1", hostDeviceId, "phone-1")));
    const auto answer = callFromPhone("pairing.revoke", P::encode(P::RevokeRequest{"phone-1", unpair}));
    EXPECT_TRUE(P::decode<P::RevokeResponse>(answer).revoked) << answer;
    const auto stopped = host.waitForLine("stopped build logs to a device no longer trusted");
    // A start retried after a slow answer starts a second build, with a log of its own: every log
    // to the phone stops, however many.
    EXPECT_NE(host.lines()[stopped].find(R"("streams":")"), std::string::npos) << host.output();
    project.release();
    host.waitForLine("build succeeded", stopped);
    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForExit(30s)) << host.output();
}

// Launch step 9: the agent bus bridge is there when the session comes up, and refuses an
// unsigned start through the session with one done frame.
TEST_F(HostProgramTest, TheAgentBridgeAttachesWithTheSessionAndRefusesAnUnsignedStart) {
    seedSignedIn();
    seedPairedPhone();
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    const auto busUp = host.waitForLine("bus up — rpc server registered");
    const auto attached = host.waitForLine("[natsrpc] agent bridge attached to bus");
    EXPECT_NE(host.lines()[attached].find(R"("dispatch":"agent.dispatch.user-1.mac-test-1")"), std::string::npos)
        << host.output();
    EXPECT_LT(attached, busUp) << "the bridge is attached while the session comes up";

    const auto refusal = unsignedStartFromPhone();
    ASSERT_TRUE(refusal) << host.output();
    EXPECT_EQ(refusal->kind(), v1::agent::AGENT_TURN_DONE);
    EXPECT_EQ(refusal->seq(), 1u);
    EXPECT_EQ(refusal->done().exit_code(), 1);
    EXPECT_EQ(refusal->done().error(), "agent start is not signed");
    host.waitForLine("[agent] dispatch START rejected", attached);

    host.signal(SIGTERM);
    const auto status = host.waitForExit(30s);
    ASSERT_TRUE(status) << host.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.output();
}

// What a command is handed is all it gets of the host: an exec run lists its descriptors and
// holds no socket of the host's, and once a host is killed no command it started still holds
// the host's connection to the bus (the server would count the dead host as connected).
TEST_F(HostProgramTest, ACommandHoldsNoSocketOfTheHostNorItsBusConnectionAfterAKill) {
    seedSignedIn();
    seedPairedPhone();
    writeFile(home / ".zshrc", "");
    const auto work = home / "work";
    fs::create_directories(work);
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    host.waitForLine("bus up — rpc server registered");
    // Whatever the killed host leaves behind ends with the case, also when an assertion fails first.
    const std::shared_ptr<void> strays(nullptr, [](void*) { endStrayChildren(); });

    v1::exec::RunRequest run;
    run.mutable_workspace()->set_cwd(work.string());
    run.set_command("ls -l /proc/$$/fd");
    v1::exec::RunResponse listed;
    ASSERT_TRUE(listed.ParseFromString(callFromPhone("exec.run", run.SerializeAsString(), true)));
    ASSERT_NE(listed.stdout().find(" 0 -> "), std::string::npos) << listed.stdout() << listed.stderr();
    const auto hostSockets = socketsOf(host.pid());
    const auto bus = socketsConnectedToPort(nats.port());
    ASSERT_TRUE(std::any_of(hostSockets.begin(), hostSockets.end(), [&](const auto& socket) { return bus.count(socket) != 0; }))
        << "the host holds no connection to the bus";
    for (const auto& socket : hostSockets)
        EXPECT_EQ(listed.stdout().find("socket:[" + socket + "]"), std::string::npos)
            << "the run holds the host's socket " << socket << ":\n" << listed.stdout();

    v1::exec::StartRequest start;
    start.mutable_workspace()->set_cwd(work.string());
    start.set_command(std::string("echo $$ > started.tmp && mv started.tmp started && ") + testing::untilKilledCommand);
    v1::exec::StartResponse started;
    ASSERT_TRUE(started.ParseFromString(callFromPhone("exec.start", start.SerializeAsString(), true)));
    pid_t command = 0;
    ASSERT_TRUE(testing::eventually([&] {
        std::ifstream file(work / "started");
        return static_cast<bool>(file >> command);
    })) << host.output();

    host.signal(SIGKILL);
    ASSERT_TRUE(host.waitForExit(30s));
    EXPECT_EQ(::kill(command, 0), 0) << "the started command outlives the host";
    EXPECT_EQ(holdersOf(socketsConnectedToPort(nats.port())), std::vector<std::string>());
}

// The parent the process has now; 0 when it has gone.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// A command that leaves the run's tree at once: a shell in a session of its own, in the
// background of the run's shell, which ends; it writes its pid to "detached" and becomes a sleep.
constexpr const char* detachingCommand =
    "setsid sh -c 'echo $$ > detached.tmp && mv detached.tmp detached && exec sleep 300' </dev/null >/dev/null 2>&1 &";

// A quit, by SIGTERM or by a hang-up (the terminal or session that started the host went),
// says the presence goodbye and leaves nothing the host started running: not a started command
// that would sleep for minutes, nor a terminal's shell, nor a command's child that ignores both
// signals once its shell was killed, nor the child that one starts while the quit goes on, nor
// one a command detached before the quit (handed back to the host, its subreaper from its start,
// when its parent ended). A process that carries another host's instance is left running.
TEST_F(HostProgramTest, AQuitBySigtermOrHangUpEndsEveryChildTheHostStarted) {
    const auto work = signedInWorkFolder();
    writeFile(work / "stubborn.sh", stubbornScript);
    const std::shared_ptr<void> strays(nullptr, [](void*) { endStrayChildren(); });
    const auto pidIn = [&](const char* name) {
        pid_t pid = 0;
        const bool written = testing::eventually([&] { return static_cast<bool>(std::ifstream(work / name) >> pid); });
        return written ? pid : 0;
    };
    // Work of another host of this user that still runs.
    const pid_t otherHosts =
        testing::startShell(testing::untilKilledCommand, {{host::HostInstance::variable, "0C1D2E3F-4A5B-4C6D-8E7F-8091A2B3C4D5"}});
    const std::vector<std::string> own = {std::to_string(otherHosts) + " (tail)"};
    ASSERT_TRUE(testing::eventually([&] { return strayChildren() == own; })) << ::testing::PrintToString(strayChildren());
    for (const int quit : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(quit));
        for (const char* marker : {"started", "stubborn", "late", "detached"}) fs::remove(work / marker);
        HostProgram host(TAMZIL_HOST_PROGRAM, environment());
        host.waitForLine("bus up — rpc server registered");

        ASSERT_TRUE(createTerminal(work)) << host.output();
        ASSERT_TRUE(startCommand(work, "echo $$ > started.tmp && mv started.tmp started && sleep 300")) << host.output();
        ASSERT_TRUE(startCommand(work, "sh stubborn.sh; true")) << host.output();
        ASSERT_TRUE(startCommand(work, detachingCommand)) << host.output();
        const pid_t command = pidIn("started");
        const pid_t stubborn = pidIn("stubborn");
        const pid_t detached = pidIn("detached");
        ASSERT_NE(command, 0) << host.output();
        ASSERT_NE(stubborn, 0) << host.output();
        ASSERT_NE(detached, 0) << host.output();
        // The terminal's shell and the commands (their shells, or the sleep one became), at least.
        const auto below = host::ProcessTree::descendants(host.pid());
        ASSERT_NE(std::find(below.begin(), below.end(), command), below.end()) << host.output();
        ASSERT_NE(std::find(below.begin(), below.end(), stubborn), below.end()) << host.output();
        const auto children = heldDescendants(host.pid());
        ASSERT_GE(children.size(), 4u) << host.output();
        // The detached one's shell ended with its run: it came back to the host, not to this test.
        const int detachedEnd = static_cast<int>(::syscall(SYS_pidfd_open, detached, 0));
        ASSERT_GE(detachedEnd, 0) << host.output();
        ASSERT_TRUE(testing::eventually([&] { return parentOf(detached) == host.pid(); })) << parentOf(detached);

        host.signal(quit);
        const auto status = host.waitForExit(30s);
        ASSERT_TRUE(status) << host.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.output();
        EXPECT_NE(host.output().find("presence goodbye sent"), std::string::npos) << host.output();
        for (const int child : children) {
            pollfd ended{child, POLLIN, 0};
            EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "a child of the host outlived it:\n" << host.output();
            ::close(child);
        }
        pollfd detachedEnded{detachedEnd, POLLIN, 0};
        EXPECT_EQ(::poll(&detachedEnded, 1, 30'000), 1) << "the detached process outlived the host:\n" << host.output();
        ::close(detachedEnd);
        // Whatever the host left is an orphan of this test now, the late child too if it came.
        EXPECT_TRUE(testing::eventually([&] { return runningStrays(own).empty(); }))
            << ::testing::PrintToString(runningStrays(own)) << "\n" << host.output();
        EXPECT_TRUE(testing::isRunning(otherHosts)) << "the quit ended another host's work:\n" << host.output();
    }
}

// The lid keeper asks the power helper again every 30 s while the host is online; the
// re-arm from the timer's own work must leave the program whole.
TEST_F(HostProgramTest, StaysSignedInPastTheLidKeepersThirtySecondRetry) {
    seedSignedIn();
    // The power helper's unit is enabled, but no helper answers on its socket.
    testing::PrivateDbusDaemon systemBus;
    testing::FakeSystemServices system(systemBus.address());
    system.setUnitFileState(platform::PowerHelper::systemdUnitName(::getuid()), "enabled");
    auto variables = environment();
    variables["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus.address();
    HostProgram host(TAMZIL_HOST_PROGRAM, variables);
    const auto held = host.waitForLine("[power] idle-sleep assertion held");
    const auto asked = host.waitForLine("lid stay-awake disablesleep requested", held);
    host.waitForLine("lid stay-awake disablesleep requested", asked + 1, 40s);
    EXPECT_EQ(pingFromPhone("after-retry"), "after-retry") << host.output();
    host.signal(SIGTERM);
    const auto status = host.waitForExit(30s);
    ASSERT_TRUE(status) << host.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.output();
}

// Whether the program file holds the text anywhere (mapped, not read into memory: the sanitized
// programs are hundreds of megabytes).
bool programHolds(const char* program, std::string_view text) {
    const int descriptor = ::open(program, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error(std::string("cannot open ") + program);
    struct stat facts {};
    ::fstat(descriptor, &facts);
    const auto size = static_cast<std::size_t>(facts.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (mapped == MAP_FAILED) throw std::runtime_error(std::string("cannot map ") + program);
    const bool found = ::memmem(mapped, size, text.data(), text.size()) != nullptr;
    ::munmap(mapped, size);
    return found;
}

// The programs as they are built, for tests or not, cannot read the quit watchdog's setting: its
// name is nowhere in them. The twins the cases run hold it.
TEST(HostProgramFiles, OnlyTheTestTwinsReadTheWatchdogSetting) {
    const std::string_view setting = AppDelegate::teardownWatchdogVariable;
    EXPECT_FALSE(programHolds(TAMZIL_SHIPPED_HOST_PROGRAM, setting));
    EXPECT_FALSE(programHolds(TAMZIL_SHIPPED_HOST_WINDOWS_PROGRAM, setting));
    EXPECT_TRUE(programHolds(TAMZIL_HOST_PROGRAM, setting));
    EXPECT_TRUE(programHolds(TAMZIL_HOST_WINDOWS_PROGRAM, setting));
}

// The machine-info file's path is set only in the unit tests' copy of ComputerName: no program reads it.
TEST(HostProgramFiles, NoProgramReadsTheMachineInfoSetting) {
    const std::string_view setting = platform::ComputerName::machineInfoPathVariable;
    for (const char* program : {TAMZIL_SHIPPED_HOST_PROGRAM, TAMZIL_SHIPPED_HOST_WINDOWS_PROGRAM, TAMZIL_HOST_PROGRAM,
                                TAMZIL_HOST_WINDOWS_PROGRAM})
        EXPECT_FALSE(programHolds(program, setting)) << program;
}

TEST_F(HostProgramTest, SignedOutQuitNeedsNoWatchdogAndASecondSigintQuitsAtOnce) {
    {
        HostProgram host(TAMZIL_HOST_PROGRAM, environmentWithoutWatchdog());
        host.waitForLine("[app] no display — running headless");
        host.signal(SIGTERM);
        const auto status = host.waitForExit(30s);
        ASSERT_TRUE(status) << host.output();
        EXPECT_EQ(host.output().find("bus teardown timed out"), std::string::npos) << host.output();
    }
    {
        seedSignedIn();
        HostProgram host(TAMZIL_HOST_PROGRAM, environmentWithoutWatchdog());
        host.waitForLine("bus up — rpc server registered");
        ASSERT_EQ(::kill(nats.pid(), SIGSTOP), 0);
        // Signals sent back to back may merge into one; repeat until the program ends. No
        // watchdog ends a teardown that waits: the teardown's end or the second request does.
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::optional<int> status;
        while (!status && std::chrono::steady_clock::now() < until) {
            host.signal(SIGINT);
            status = host.waitForExit(200ms);
        }
        ::kill(nats.pid(), SIGCONT);
        ASSERT_TRUE(status) << "a second quit request must not wait for the teardown:\n" << host.output();
        EXPECT_EQ(host.output().find("bus teardown timed out"), std::string::npos);
    }
    EXPECT_EQ(strayChildren(), std::vector<std::string>());
}

// The quit waits for the simulator's screens: a stream the phone left open stops, with its
// line, before the process ends. A second stream's capture start waits on the display, which
// has stopped answering: the quit ends that device work too (it returns within the display's
// call limit, and nothing queued behind it runs), and the process ends cleanly, with no report
// from the sanitizers.
TEST_F(HostProgramTest, QuitStopsAnOpenMjpegStreamAndTheDeviceWorkBeforeTheProcessEnds) {
    testing::SimulatorXvfb xvfb(200, 400);
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    seedSignedIn();
    seedPairedPhone();
    auto variables = environment();
    variables["TAMZIL_SIMULATOR_DISPLAY"] = xvfb.name();
    variables["TAMZIL_APPLE_TOOLS_DIR"] = (folder.path() / "no-apple-tools").string();
    HostProgram host(TAMZIL_HOST_PROGRAM, variables);
    host.waitForLine("bus up — rpc server registered");
    bus::BusOutgoingHeaders stream;
    stream["X-Stream-Subject"] = "device.event.user-1.phone-1.simulator.mjpeg";
    const auto started = callFromPhone("simulator.mjpeg_start", R"({"udid":"UDID-1","connectionId":"STREAM-1"})", true,
                                       stream);
    EXPECT_NE(started.find(R"("started":true)"), std::string::npos) << started;
    const auto firstInput = host.waitForLine("[Simulator] input: using CGEvent fallback (HID unavailable)");
    host.waitForLine("[Simulator] mjpeg first frame published");

    xvfb.pause();
    // Answered once the quit has come, or never: its answer does not matter.
    std::thread secondStart([&] {
        callFromPhone("simulator.mjpeg_start", R"({"udid":"UDID-1","connectionId":"STREAM-2"})", true, stream, 0s);
    });
    // The stream's input comes up right before its capture start goes to the device threads.
    host.waitForLine("[Simulator] input: using CGEvent fallback (HID unavailable)", firstInput + 1, 30s);
    host.signal(SIGTERM);
    const auto status = host.waitForExit(30s);
    xvfb.resume();
    secondStart.join();
    ASSERT_TRUE(status) << host.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.output();
    EXPECT_NE(host.output().find("[Simulator] mjpeg stop conn=STREAM-1"), std::string::npos) << host.output();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:"})
        EXPECT_EQ(host.output().find(report), std::string::npos) << host.output();
}

TEST_F(HostProgramTest, WithADisplayButNoTrayTheMenuOpensAsAWindowAndSigtermQuits) {
    seedSignedIn();
    auto variables = environmentWithoutWatchdog();
    variables["QT_QPA_PLATFORM"] = "offscreen";
    HostProgram host(TAMZIL_HOST_PROGRAM, variables);
    const auto launched = host.waitForLine("[app] Host launched");
    host.waitForLine("[app] no system tray — the menu opens as a window", launched);
    host.waitForLine("bus up — rpc server registered", launched);
    EXPECT_EQ(host.output().find("running headless"), std::string::npos) << host.output();
    // The process became the windowed program.
    EXPECT_TRUE(mapsLibrary(host.pid(), "libQt6Widgets"));
    host.signal(SIGTERM);
    const auto status = host.waitForExit(30s);
    ASSERT_TRUE(status) << host.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.output();
    EXPECT_EQ(host.output().find("bus teardown timed out"), std::string::npos) << host.output();
}

// A display socket nobody serves, or one that accepts and never answers: an X display number
// whose abstract socket, the one X clients try first, this test holds.
class UnopenableDisplay {
public:
    explicit UnopenableDisplay(bool listening) {
        for (int number = 7100 + ::getpid() % 500; number < 7700 && name_.empty(); ++number) {
            socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            std::memcpy(address.sun_path + 1, path.data(), path.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (!fs::exists(path) && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0) {
                name_ = ":" + std::to_string(number);
                if (listening) ::listen(socket_, 4);
            } else {
                ::close(socket_);
                socket_ = -1;
            }
        }
    }
    ~UnopenableDisplay() {
        if (socket_ >= 0) ::close(socket_);
    }
    const std::string& name() const { return name_; }

private:
    int socket_ = -1;
    std::string name_;
};

// Each display that cannot be opened, through either program: the host says why, runs
// headless and serves, and quits on SIGTERM.
TEST_F(HostProgramTest, ADisplayThatCannotBeOpenedLeavesTheHostRunningHeadless) {
    seedSignedIn();
    seedPairedPhone();
    struct Case {
        const char* program;
        bool answersNever;
        const char* reason;
    };
    const Case cases[] = {
        {TAMZIL_HOST_PROGRAM, false, "cannot open the windows: the display cannot be opened (ended by signal 6"},
        {TAMZIL_HOST_PROGRAM, true, "cannot open the windows: the display did not answer within 10 s"},
        {TAMZIL_HOST_WINDOWS_PROGRAM, false, "cannot open the windows: the display cannot be opened (ended by signal 6"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.program) + (each.answersNever ? ", a display that never answers" : ""));
        UnopenableDisplay display(each.answersNever);
        ASSERT_FALSE(display.name().empty());
        auto variables = environmentWithoutWatchdog();
        variables["DISPLAY"] = display.name();
        HostProgram host(each.program, variables);
        const auto why = host.waitForLine(each.reason, 0, 60s);
        host.waitForLine("[app] no display — running headless", why);
        EXPECT_EQ(pingFromPhone("n-7"), "n-7");
        if (std::string(each.program) == TAMZIL_HOST_PROGRAM) EXPECT_FALSE(mapsLibrary(host.pid(), "libQt6"));
        host.signal(SIGTERM);
        const auto status = host.waitForExit(30s);
        ASSERT_TRUE(status) << host.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.output();
    }
    EXPECT_EQ(strayChildren(), std::vector<std::string>());
}

TEST_F(HostProgramTest, HeadlessSignInFromATerminalReadsThePasswordWithoutEcho) {
    std::atomic<int> attempts{0};
    web.handle("/api/auth/cli/login", [&](const testing::LocalHttpsServer::Request& request) {
        const auto body = nlohmann::json::parse(request.body);
        EXPECT_EQ(body.at("email"), "ada@example.test");
        EXPECT_EQ(body.at("deviceId"), hostDeviceId);
        if (++attempts == 1 || body.at("password") != "s3cret pw")
            return testing::LocalHttpsServer::Answer{401, R"({"error":"Wrong e-mail or password"})"};
        return testing::LocalHttpsServer::Answer{
            200, nlohmann::json{{"localId", "user-1"}, {"displayName", "Ada"}, {"deviceToken", deviceToken}}.dump()};
    });
    HostProgram host(TAMZIL_HOST_PROGRAM, environment(), HostProgram::Terminal::pty);

    const auto code = host.waitForLine("Pairing code (for the Tamzil web dashboard): ");
    host.waitForLine("Expires in 2:00", code);
    host.waitForLine("Type e and Return to sign in", code);
    // The login item's line comes from a step of its own: once it is out, nothing else is said
    // over the prompts.
    host.waitForLine("[LaunchAtLoginService] registered app login item");
    host.type("e\n");
    host.waitForPrompt("Email: ");
    host.type("ada@example.test\n");
    host.waitForPrompt("Password: ");
    host.type("wrong one\n");
    const auto refused = host.waitForLine("Wrong e-mail or password", code);
    host.waitForPrompt("Email: ");
    host.type("ada@example.test\n");
    host.waitForPrompt("Password: ");
    host.type("s3cret pw\n");
    const auto signedIn = host.waitForLine("Signed in to Tamzil as Ada.", refused);
    host.waitForLine("bus up — rpc server registered", signedIn);
    EXPECT_EQ(host.output().find("s3cret"), std::string::npos) << "the password was echoed:\n" << host.output();
    EXPECT_EQ(host.output().find("wrong one"), std::string::npos);
    EXPECT_EQ(attempts, 2);

    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForExit(30s)) << host.output();
}

TEST_F(HostProgramTest, LinesOnStandardOutputReachAPipeWhileTheProgramRuns) {
    HostProgram host(TAMZIL_HOST_PROGRAM, environment());
    // The login item's registration is reported on standard output, the log on standard error.
    host.waitForLine("[LaunchAtLoginService] registered app login item");
    EXPECT_FALSE(host.waitForExit(0ms)) << "the line came only with the exit:\n" << host.output();
    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForExit(30s)) << host.output();
}

TEST_F(HostProgramTest, WithoutItsSettingsEachMissingOneIsNamedInTheLogAndOnTheTerminal) {
    const std::vector<std::string> settings = {HostSettings::busUrlVariable, HostSettings::webApiBaseAddressVariable,
                                               HostSettings::deviceTokenVerificationKeyVariable};
    auto variables = environment();
    for (const auto& setting : settings) {
        variables.erase(setting);
        ::unsetenv(setting.c_str());
    }
    if (HostSettings::missing() != settings) GTEST_SKIP() << "this build has settings built in";
    HostProgram host(TAMZIL_HOST_PROGRAM, variables, HostProgram::Terminal::pty);

    const auto launched = host.waitForLine("[app] Host launched");
    for (const auto& setting : settings) host.waitForLine("[app] " + HostSettings::missingLine(setting), launched);
    // The terminal form shows the same in place of a pairing code.
    const auto notice = host.waitForLine("Tamzil Host cannot sign in until it has its settings.", launched);
    for (const auto& setting : settings) EXPECT_EQ(host.lines().at(host.waitForLine(setting, notice)), HostSettings::missingLine(setting));
    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForExit(30s)) << host.output();
    EXPECT_EQ(host.output().find("Pairing code"), std::string::npos) << host.output();
    EXPECT_EQ(host.output().find("Bad pairing URL"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace tamzil::app
