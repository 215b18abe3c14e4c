// Environments with real peers: a service from environment.json opening a port, leases, stops, boot reaping, manifest trust.
#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Instances/HostInstanceMark.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Environments/EnvironmentService.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "TamzilBus/BusRpcBudget.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/Tamzil_Host/Terminals/TerminalFixture.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/UntilKilled.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <grp.h>
#include <latch>
#include <numeric>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tamzil;
using namespace std::chrono_literals;
namespace env = v1::environment;

// A loopback port kept bound (not listening) for the test's life: no other process's bind(0)
// or outgoing connection is given it meanwhile, while a service that binds it with
// SO_REUSEADDR can still listen there.
class ReservedPort {
public:
    ReservedPort() : acceptor_(context_) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

void git(const std::string& directory, const std::vector<std::string>& args) {
    host::ProcessRunner::Options options;
    options.cwd = directory;
    options.timeout = 20s;
    const auto result = host::ProcessRunner::runBlocking("/usr/bin/git", args, options);
    ASSERT_EQ(result.exitCode, 0) << result.stderr;
}

class Environments : public tamzil::testing::TerminalFixture {
protected:
    Environments() {
        records = std::make_shared<host::ManagedServiceRecords>();
        // The registry the fixture made has test hooks; this one serves the records.
        registry = host::TerminalSessionRegistry::make({io.executor(), publishing, sleepAssertion, logger, {},
                                                        host::ShellStartupFiles(home.path()),
                                                        host::EnvironmentService::terminalHooks(records)});
        manager = std::make_shared<host::TerminalManager>(registry, logger);
        host::ManifestTrust::Settings settings;
        settings.connectedLogins = [this]() -> boost::asio::awaitable<std::optional<std::set<std::string>>> {
            ++accountFetches;
            co_return connected;
        };
        trust = std::make_shared<host::ManifestTrust>(settings, logger);
        // The lifecycle's wall clock runs with the timer clock, so a test holding that clock
        // steps leases, their sweep and the countdown together.
        auto clock = [wall = std::chrono::system_clock::now(), timer = platform::TimerClock::now()] {
            return wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(platform::TimerClock::now() - timer);
        };
        lifecycle = host::EnvironmentLifecycle::make(
            {io.executor(), publishing, logger, "host-device", timing, blocking.get_executor(), clock});
        service = host::EnvironmentService::make({io.executor(), manager, records, trust, lifecycle, logger,
                                                  [this](const std::string& line) {
                                                      std::lock_guard guard(printedMutex);
                                                      printed.push_back(line);
                                                      printedOn.push_back(std::this_thread::get_id());
                                                  }});
    }

    ~Environments() override {
        service->stopManaged(root, std::nullopt);
        registry->closeAll();
        waitForNoHolds();
        service.reset();
        lifecycle.reset();
        ioThread.reset();  // before the members its tasks use go
    }

    void writeManifest(const std::string& text) { std::ofstream(std::filesystem::path(root) / "environment.json") << text; }

    env::EnvironmentStatus up(const std::string& lease, const std::string& device = "phone",
                              std::optional<platform::TimerClock::time_point> startBy = std::nullopt) {
        env::UpRequest request;
        *request.mutable_workspace() = workspace;
        request.set_lease_id(lease);
        bus::BusRequestContext context;
        context.fromDevice = device;
        context.startBy = startBy;
        return io.run(service->up(request, context, "user1")).status();
    }

    env::EnvironmentStatus stop(const std::string& lease, const std::string& device = "phone",
                                std::optional<platform::TimerClock::time_point> startBy = std::nullopt) {
        env::StopRequest request;
        *request.mutable_workspace() = workspace;
        request.set_lease_id(lease);
        bus::BusRequestContext context;
        context.fromDevice = device;
        context.startBy = startBy;
        return io.run(service->stop(request, context, "user1")).status();
    }

    std::size_t printedCount(const std::string& prefix) {
        std::lock_guard guard(printedMutex);
        return static_cast<std::size_t>(
            std::count_if(printed.begin(), printed.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    bool printedLine(const std::string& prefix) { return printedCount(prefix) > 0; }

    bool portOpen(unsigned short port) { return io.run(host::probePortOpen("127.0.0.1", port, 300)); }

    // The host's own timing: no case races a lease or the countdown; those that need them step the timer clock.
    const host::EnvironmentLifecycle::Timing timing{};
    boost::asio::thread_pool blocking{2};
    std::shared_ptr<host::ManagedServiceRecords> records;
    std::shared_ptr<host::ManifestTrust> trust;
    std::shared_ptr<host::EnvironmentLifecycle> lifecycle;
    std::shared_ptr<host::EnvironmentService> service;
    std::optional<std::set<std::string>> connected = std::set<std::string>{"trusted-owner"};
    std::atomic<int> accountFetches{0};
    std::mutex printedMutex;
    std::vector<std::string> printed;
    std::vector<std::thread::id> printedOn;
};

// A workspace decides what environment.json is (a large file, a link to a slow
// disk): the lifecycle reads it on the blocking pool, never on an I/O thread.
TEST_F(Environments, TheManifestIsReadOffTheIoThreads) {
    up("lease-1");
    std::promise<std::thread::id> ioThreadId;
    boost::asio::post(io.executor(), [&] { ioThreadId.set_value(std::this_thread::get_id()); });
    const auto ioThread = ioThreadId.get_future().get();
    std::lock_guard guard(printedMutex);
    std::size_t reads = 0;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        if (printed[i].rfind("[Env] no environment.json at", 0) != 0) continue;
        ++reads;
        EXPECT_NE(printedOn[i], ioThread);
    }
    EXPECT_GT(reads, 0u);
}

TEST_F(Environments, ATrustedManifestBringsItsServiceUpAndStopAllEndsIt) {
    git(root, {"init", "-q"});
    git(root, {"remote", "add", "origin", "https://github.com/Trusted-Owner/app.git"});
    const ReservedPort reserved;
    const auto port = reserved.port();
    writeManifest(R"({"services": [
        {"name": "web", "target": )" + std::to_string(port) + R"(, "cmd": "exec /usr/bin/perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(LocalAddr => q(127.0.0.1), LocalPort => )" +
                  std::to_string(port) + R"(, Listen => 5, ReuseAddr => 1) or die; while ($c = $s->accept) { close $c }'"},
        {"name": "quiet", "cmd": "true"},
        {"name": "far", "target": "host:abc", "cmd": "true"}]})");

    const auto first = up("L1");
    EXPECT_EQ(first.demand_count(), 1);
    EXPECT_EQ(first.revision(), 1);
    ASSERT_EQ(first.services_size(), 3);
    EXPECT_EQ(first.services(0).managed_id(), "environment:" + root + ":web");

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!portOpen(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(portOpen(port)) << "the service opened its port";
    EXPECT_TRUE(printedLine("[Env] STARTED service web (environment:" + root + ":web) session="));
    EXPECT_TRUE(printedLine("[Env] service quiet has no target"));
    EXPECT_TRUE(printedLine("[Env] service far target=host:abc → UNRESOLVED"));
    const auto started = records->find("environment:" + root + ":web");
    ASSERT_TRUE(started);
    EXPECT_EQ(registry->snapshot(started->sessionId)->managed_id(), "environment:" + root + ":web");

    env::StatusRequest statusRequest;
    *statusRequest.mutable_workspace() = workspace;
    const auto status = io.run(service->status(statusRequest, "user1")).status();
    EXPECT_TRUE(status.services(0).running());
    EXPECT_EQ(status.services(0).session_id(), started->sessionId);
    const auto eventSubject =
        bus::BusSubjects::workspaceEvent("user1", bus::BusSubjects::digestKey("host-device", root), "environment.status");
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) {
        return std::count_if(items.begin(), items.end(), [&](const auto& item) { return item.subject == eventSubject; }) >= 2;
    }));

    // A second check while it runs leaves it alone; stop_all ends the service and its shell.
    io.run(service->checkService(host::ProbeAddress{"127.0.0.1", port}, "web", std::to_string(port), "false", root, workspace));
    const auto kept = records->find("environment:" + root + ":web");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sessionId, started->sessionId);
    // The start changed the status, so taking the lease again checks the services anew and sees web running.
    const auto checkLine = "[Env] service web 127.0.0.1:" + std::to_string(port) + " running=true";
    const auto checksBefore = printedCount(checkLine);
    up("L1");
    const auto checked = std::chrono::steady_clock::now() + 30s;
    while (printedCount(checkLine) == checksBefore && std::chrono::steady_clock::now() < checked) std::this_thread::sleep_for(20ms);
    // stop_all revokes the lease still held.
    env::StopAllRequest stopAll;
    *stopAll.mutable_workspace() = workspace;
    const auto stopped = io.run(service->stopAll(stopAll, "user1")).status();
    EXPECT_EQ(stopped.demand_count(), 0);
    EXPECT_EQ(stopped.shutdown_deadline_ms(), 0);
    const auto gone = std::chrono::steady_clock::now() + 30s;
    while (portOpen(port) && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(portOpen(port));
    EXPECT_FALSE(records->find("environment:" + root + ":web"));
    try {
        up("L1");
        FAIL() << "a revoked lease";
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "lease_not_found");
    }
}

TEST_F(Environments, AnUntrustedManifestStartsNothing) {
    git(root, {"init", "-q"});
    git(root, {"remote", "add", "origin", "https://evil.example/github.com/trusted-owner/repo"});
    writeManifest(R"({"services": [{"name": "web", "target": 1, "cmd": "touch started"}]})");
    up("L1");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!printedLine("[Env] environment.json at " + root + " ignored") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(printedLine("[Env] environment.json at " + root +
                            " ignored — repo is not under a connected GitHub account"));
    EXPECT_TRUE(records->runningNames(root).empty());
}

// An up, a stop, a status or a stop of all whose queue bound has passed when it reaches the
// lifecycle's strand is refused with the budget's text and changes no lease.
TEST_F(Environments, AnUpOrAStopPastItsBoundIsRefusedAndChangesNoLease) {
    platform::TimerClock::Hold hold;
    writeManifest(R"({"services": [{"name": "web", "target": 1}]})");
    const auto passed = platform::TimerClock::now();
    const auto refused = bus::BusError::application(bus::BusRpcBudget::refusalText, bus::BusErrorCode::unavailable);
    const auto refusalOf = [](const std::function<void()>& call) -> std::optional<bus::BusError> {
        try {
            call();
        } catch (const bus::BusError& error) {
            return error;
        }
        return std::nullopt;
    };
    EXPECT_EQ(refusalOf([&] { up("L1", "phone", passed); }), refused);
    // The first lease is the environment's first change: the refused up left none behind.
    EXPECT_EQ(up("L2").revision(), 1);
    // A stop carried out would release the lease and this refresh take it anew: two changes.
    EXPECT_EQ(refusalOf([&] { stop("L2", "phone", passed); }), refused);
    env::StatusRequest asked;
    *asked.mutable_workspace() = workspace;
    EXPECT_EQ(refusalOf([&] { io.run(service->status(asked, "user1", passed)); }), refused);
    env::StopAllRequest stopAll;
    *stopAll.mutable_workspace() = workspace;
    EXPECT_EQ(refusalOf([&] { io.run(service->stopAll(stopAll, "user1", passed)); }), refused);
    const auto after = up("L2");
    EXPECT_EQ(after.revision(), 1);
    EXPECT_EQ(after.demand_count(), 1);
}

TEST_F(Environments, LeasesBelongToTheirDeviceGoStaleAndArmTheCountdown) {
    // Leases, their sweep and the countdown move only when this test steps the clock.
    platform::TimerClock::Hold hold;
    constexpr const char* countdown = "environment idle countdown";
    constexpr const char* sweep = "environment lease sweep";
    writeManifest(R"({"services": [{"name": "web", "target": 1}, {"name": "db", "target": 2, "idleStop": "never"}]})");
    EXPECT_EQ(up("L1").revision(), 1);
    EXPECT_EQ(up("L1").revision(), 1);  // a refresh is no change
    try {
        up("L1", "tablet");
        FAIL();
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "lease belongs to another device");
        EXPECT_EQ(error.code(), bus::BusErrorCode::permission);
    }
    EXPECT_EQ(stop("L1", "tablet").demand_count(), 1);

    records->store("environment:" + root + ":web", {"NO-SESSION", 0, root});
    records->store("environment:" + root + ":db", {"", 0, root});
    const auto released = stop("L1");
    EXPECT_EQ(released.demand_count(), 0);
    EXPECT_EQ(released.shutdown_deadline_ms() - released.server_now_ms(), timing.idleCountdown.count());
    // The countdown runs in slices; each slice short of its end leaves web running.
    const auto slices = static_cast<std::size_t>(timing.idleCountdown / timing.countdownSlice);
    ASSERT_GT(slices, 1u);
    for (std::size_t slice = 1; slice < slices; ++slice) {
        ASSERT_TRUE(hold.awaitAndExpire(countdown, slice));
        ASSERT_TRUE(hold.awaitWaits(countdown, slice + 1));
        EXPECT_TRUE(records->find("environment:" + root + ":web")) << "stopped after slice " << slice;
    }
    ASSERT_TRUE(hold.awaitAndExpire(countdown, slices));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (records->find("environment:" + root + ":web") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(records->find("environment:" + root + ":web")) << "the countdown stopped it";
    EXPECT_TRUE(records->find("environment:" + root + ":db")) << "idleStop never";

    // The sweep armed for L1 (its first wait) ends when a step passes it with no lease left;
    // L2 brings the second wait, whether that sweep looks once more or a new one begins.
    env::StatusRequest request;
    *request.mutable_workspace() = workspace;
    const auto demand = [&] { return io.run(service->status(request, "user1")).status().demand_count(); };
    up("L2");
    ASSERT_TRUE(hold.awaitAndExpire(sweep, 2));
    ASSERT_TRUE(hold.awaitWaits(sweep, 3));
    EXPECT_EQ(demand(), 1) << "a sweep within the lease's lifetime keeps it";
    hold.advance(timing.leaseLifetime);
    const auto sweepDeadline = std::chrono::steady_clock::now() + 30s;
    while (demand() != 0 && std::chrono::steady_clock::now() < sweepDeadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(demand(), 0) << "the stale lease was swept";

    env::StopServiceRequest stopService;
    *stopService.mutable_workspace() = workspace;
    stopService.set_name("db");
    EXPECT_TRUE(io.run(service->stopService(stopService, "user1")).stopped());
    EXPECT_FALSE(io.run(service->stopService(stopService, "user1")).stopped());

    env::UpRequest missing;
    missing.mutable_workspace()->set_cwd(root + "/nowhere");
    try {
        io.run(service->up(missing, {}, "user1"));
        FAIL();
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "workspace cwd does not exist: " + root + "/nowhere");
    }
}

// The managed ids of the orphans these cases make themselves. A real host that another group
// starts meanwhile reaps every orphan of this user under "environment:"; under this prefix only
// the case's own reconciles see them.
namespace {
std::string orphanPrefix(const std::string& root) { return "environment-case:" + root + ":"; }
}  // namespace

TEST_F(Environments, BootReconcileReapsOnlyOrphansOfEarlierHosts) {
    const auto prefix = orphanPrefix(root);
    const pid_t orphan = tamzil::testing::startShell("sleep 30 & sleep 30; true", {{"TAMZIL_MANAGED_ID", prefix + "web"}});
    const pid_t ours = tamzil::testing::startShell("exec sleep 30", {{"TAMZIL_MANAGED_ID", prefix + "api"},
                                                                 {"TAMZIL_HOST_INSTANCE", host::ManagedServiceRecords::hostInstanceId()}});
    const pid_t blank = tamzil::testing::startShell("exec sleep 30", {{"TAMZIL_MANAGED_ID", ""}});
    ASSERT_TRUE(tamzil::testing::waitFor([&] { return host::ProcessTree::descendants(orphan).size() >= 2; }));
    const auto orphanChildren = host::ProcessTree::descendants(orphan);
    std::vector<std::string> lines;
    const int reaped = host::EnvironmentService::bootReconcile([&](const std::string& line) { lines.push_back(line); }, logger, prefix);
    EXPECT_GE(reaped, 1);
    EXPECT_EQ(lines.back(), "[Env] boot reconcile done — reaped " + std::to_string(reaped) + " orphan(s)");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Env] boot reconcile — reaping orphaned service " + prefix + "web (pid " + std::to_string(orphan) +
                            ") from a prior host"),
              lines.end());
    int status = 0;
    EXPECT_EQ(::waitpid(orphan, &status, 0), orphan);
    EXPECT_TRUE(tamzil::testing::waitFor(
        [&] { return std::none_of(orphanChildren.begin(), orphanChildren.end(), tamzil::testing::isRunning); }));
    EXPECT_TRUE(tamzil::testing::isRunning(ours));
    EXPECT_TRUE(tamzil::testing::isRunning(blank));
    tamzil::testing::killAndReap(ours);
    tamzil::testing::killAndReap(blank);
}

// Another host of this user (another home) still runs: its service is its own, and is reaped only
// once that host has gone.
TEST_F(Environments, BootReconcileLeavesALiveHostsServiceUntilThatHostIsGone) {
    const auto prefix = orphanPrefix(root);
    const std::string otherHost = platform::SecureRandom::uuidUppercase();
    auto otherHostMark = std::make_optional<platform::HostInstanceMark>(otherHost);
    ASSERT_TRUE(otherHostMark->held());
    const std::string managedId = prefix + "web";
    const pid_t service = tamzil::testing::startShell(
        tamzil::testing::untilKilledCommand, {{"TAMZIL_MANAGED_ID", managedId}, {"TAMZIL_HOST_INSTANCE", otherHost}});
    ASSERT_TRUE(tamzil::testing::waitFor([&] {
        return host::ProcessTree::environment(service).count(host::ManagedServiceRecords::managedIdVariable) == 1;
    }));
    std::vector<std::string> lines;
    const auto print = [&](const std::string& line) { lines.push_back(line); };
    EXPECT_EQ(host::EnvironmentService::bootReconcile(print, logger, prefix), 0);
    EXPECT_TRUE(tamzil::testing::isRunning(service));

    otherHostMark.reset();
    EXPECT_EQ(host::EnvironmentService::bootReconcile(print, logger, prefix), 1);
    EXPECT_EQ(lines.back(), "[Env] boot reconcile done — reaped 1 orphan(s)");
    EXPECT_EQ(::waitpid(service, nullptr, 0), service);
}

// The inode of the process's mount namespace; 0 when it cannot be read.
ino_t mountNamespaceOf(const std::string& process) {
    struct stat facts {};
    return ::stat(("/proc/" + process + "/ns/mnt").c_str(), &facts) == 0 ? facts.st_ino : 0;
}

// A service in a mount namespace of its own names a host whose mark is not seen held here: that
// host may serve with its marks in a folder this host cannot see, so the service is left alone,
// and said so once however many reconciles come.
TEST_F(Environments, BootReconcileLeavesAServiceInAnotherMountNamespaceAndSaysSoOnce) {
    const auto prefix = orphanPrefix(root);
    const std::string unseenHost = platform::SecureRandom::uuidUppercase();
    const std::string managedId = prefix + "web";
    const pid_t service = tamzil::testing::startShell(
        "exec unshare --mount " + std::string(tamzil::testing::untilKilledProgram) + " -f /dev/null",
        {{"TAMZIL_MANAGED_ID", managedId}, {"TAMZIL_HOST_INSTANCE", unseenHost}});
    const auto ownNamespace = mountNamespaceOf("self");
    const std::string pid = std::to_string(service);
    ASSERT_TRUE(tamzil::testing::waitFor([&] {
        return !tamzil::testing::isRunning(service) || (mountNamespaceOf(pid) != 0 && mountNamespaceOf(pid) != ownNamespace);
    }));
    if (!tamzil::testing::isRunning(service)) {
        ::waitpid(service, nullptr, 0);
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    }
    std::vector<std::string> lines;
    const auto print = [&](const std::string& line) { lines.push_back(line); };
    EXPECT_EQ(host::EnvironmentService::bootReconcile(print, logger, prefix), 0);
    EXPECT_EQ(host::EnvironmentService::bootReconcile(print, logger, prefix), 0);
    EXPECT_TRUE(tamzil::testing::isRunning(service));
    const std::string leaving = "[Env] boot reconcile — leaving service " + managedId + " (pid " + pid +
                                "): it runs in another mount namespace, where whether its host has gone cannot be seen "
                                "from here";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), leaving), 1) << ::testing::PrintToString(lines);
    tamzil::testing::killAndReap(service);
}

// A process held in its exec (the exec closes a file of its parent's on a disk whose flush does
// not answer; the host's own children no longer hold its files, so this test starts it itself):
// where the kernel holds its /proc entries meanwhile, the reconcile passes over it and says so
// once however many reconciles come; either way it ends.
TEST_F(Environments, BootReconcilePassesOverAProcessHeldInItsExecAndEnds) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    const auto prefix = orphanPrefix(root);
    tamzil::testing::FuseMirror disk;
    std::ofstream(disk.backing() / "held.db") << "data";
    const int held = ::open((disk.root() / "held.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    disk.hang("flush", "/held.db");
    const pid_t stuck = tamzil::testing::startShell("true");
    EXPECT_TRUE(disk.waitUntilBlocked(1));

    std::vector<std::string> lines;
    const auto print = [&](const std::string& line) { lines.push_back(line); };
    auto reconciles = std::async(std::launch::async, [&] {
        return host::EnvironmentService::bootReconcile(print, logger, prefix) +
               host::EnvironmentService::bootReconcile(print, logger, prefix);
    });
    const bool ended = reconciles.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the reconcile waited on the process held in its exec";
    disk.release();
    EXPECT_EQ(reconciles.get(), 0);
    EXPECT_EQ(::waitpid(stuck, nullptr, 0), stuck);
    ::close(held);
    const std::string passing = "[Env] boot reconcile — passing over pid " + std::to_string(stuck) +
                                ": its process entries did not answer (a process held in its exec)";
    EXPECT_LE(std::count(lines.begin(), lines.end(), passing), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "[Env] boot reconcile done — reaped 0 orphan(s)");
}

constexpr uid_t foreignUser = 65534;

std::string commandOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(file, command);
    return command;
}

// A process that stands for a host: it takes the mark of the id in the user's folder, says so
// (one byte), and waits to be killed.
pid_t startMarkHolder(const std::string& id) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t holder = ::fork();
    if (holder == 0) {
        const platform::HostInstanceMark mark(id);
        const char held = mark.held() ? 1 : 0;
        [[maybe_unused]] const auto written = ::write(report[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    char held = 0;
    const bool told = ::read(report[0], &held, 1) == 1;
    ::close(report[0]);
    if (told && held == 1) return holder;
    tamzil::testing::killAndReap(holder);
    return -1;
}

// What a process of another user (of this one when the tests do not run as root) can do with a
// gone host's mark: bind the abstract socket name that once marked a live host, hold a file of
// the id in a folder of its own, and open the user's mark file. It tells which of them worked.
struct ForeignMarkHolder {
    pid_t pid = -1;
    bool boundName = false;
    bool heldElsewhere = false;
    bool openedUsersFile = false;
};

ForeignMarkHolder startForeignMarkHolder(const std::string& id, const std::filesystem::path& elsewhere) {
    const auto usersFile = platform::HostInstanceMark::usersSupportFolder() / platform::HostInstanceMark::folderName / id;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {};
    ForeignMarkHolder holder;
    holder.pid = ::fork();
    if (holder.pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(foreignUser) != 0 || ::setuid(foreignUser) != 0))
            ::_exit(1);
        const int named = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "tamzil-host-instance/" + id;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        const platform::HostInstanceMark elsewhereMark(id, elsewhere);
        const char facts[] = {::bind(named, reinterpret_cast<const sockaddr*>(&address), length) == 0,
                              elsewhereMark.held(), ::open(usersFile.c_str(), O_RDWR | O_CLOEXEC) >= 0};
        [[maybe_unused]] const auto written = ::write(report[1], facts, sizeof facts);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    char facts[3] = {};
    if (::read(report[0], facts, sizeof facts) == static_cast<ssize_t>(sizeof facts)) {
        holder.boundName = facts[0] != 0;
        holder.heldElsewhere = facts[1] != 0;
        holder.openedUsersFile = facts[2] != 0;
    }
    ::close(report[0]);
    return holder;
}

// A host was killed, and a process of another user holds what it can of that host's mark: its
// old socket name, a file of the id elsewhere. Only a mark in the user's own folder counts, so the
// next host still reaps the gone host's service.
TEST_F(Environments, BootReconcileReapsAGoneHostsServiceWhateverAnotherUserHolds) {
    const auto prefix = orphanPrefix(root);
    const std::string goneHost = platform::SecureRandom::uuidUppercase();
    const pid_t gone = startMarkHolder(goneHost);
    ASSERT_GT(gone, 0);
    const pid_t service = tamzil::testing::startShell(
        tamzil::testing::untilKilledCommand, {{"TAMZIL_MANAGED_ID", prefix + "web"}, {"TAMZIL_HOST_INSTANCE", goneHost}});
    tamzil::testing::killAndReap(gone);

    const auto elsewhere = std::filesystem::path("/tmp") / ("tamzil-foreign-marks-" + platform::SecureRandom::uuidUppercase());
    const auto foreign = startForeignMarkHolder(goneHost, elsewhere);
    ASSERT_GT(foreign.pid, 0);
    EXPECT_TRUE(foreign.boundName);
    EXPECT_TRUE(foreign.heldElsewhere);
    if (::geteuid() == 0) EXPECT_FALSE(foreign.openedUsersFile) << "another user reached this user's marks";
    ASSERT_TRUE(tamzil::testing::waitFor([&] {
        return host::ProcessTree::environment(service).count(host::ManagedServiceRecords::managedIdVariable) == 1;
    }));

    std::vector<std::string> lines;
    const int reaped = host::EnvironmentService::bootReconcile([&](const std::string& line) { lines.push_back(line); }, logger, prefix);
    EXPECT_EQ(reaped, 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Env] boot reconcile — reaping orphaned service " + prefix + "web (pid " + std::to_string(service) +
                            ") from a prior host"),
              lines.end());
    if (reaped == 1) EXPECT_EQ(::waitpid(service, nullptr, 0), service);
    else tamzil::testing::killAndReap(service);
    tamzil::testing::killAndReap(foreign.pid);
    std::error_code ignored;
    std::filesystem::remove_all(elsewhere, ignored);
}

// Several hosts start at once after others were killed: their reconciles, let go together, reap
// each orphan once between them. The orphans ignore SIGTERM, so each is still there for every
// reconcile that looks, and the clock is held, so the sweeps' SIGKILL waits until the count is
// taken.
TEST_F(Environments, ReconcilesAtOnceReapEachOrphanOnce) {
    const auto prefix = orphanPrefix(root);
    platform::TimerClock::Hold hold;
    const std::vector<std::string> goneHosts{platform::SecureRandom::uuidUppercase(), platform::SecureRandom::uuidUppercase()};
    struct Orphan {
        pid_t pid;
        std::string managedId;
    };
    std::vector<Orphan> orphans;
    for (int index = 0; index < 6; ++index) {
        const auto managedId = prefix + "service" + std::to_string(index);
        std::map<std::string, std::string> environment{{"TAMZIL_MANAGED_ID", managedId}};
        // Four name a gone host, two (as an older host left them) none.
        if (index < 4) environment["TAMZIL_HOST_INSTANCE"] = goneHosts[index % 2];
        orphans.push_back(
            {tamzil::testing::startShell(std::string("trap '' TERM; ") + tamzil::testing::untilKilledCommand, environment), managedId});
    }
    struct ReapedAtEnd {
        const std::vector<Orphan>& orphans;
        ~ReapedAtEnd() {
            for (const auto& orphan : orphans) tamzil::testing::killAndReap(orphan.pid);
        }
    } reapedAtEnd{orphans};
    for (const auto& orphan : orphans)
        ASSERT_TRUE(tamzil::testing::waitFor([&] { return commandOf(orphan.pid) == "tail"; })) << "SIGTERM not yet ignored";

    constexpr int reconciles = 4;
    std::latch together(reconciles);
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::vector<int> counts(reconciles, 0);
    std::vector<std::thread> hosts;
    for (int index = 0; index < reconciles; ++index)
        hosts.emplace_back([&, index] {
            const auto print = [&](const std::string& line) {
                std::lock_guard guard(linesMutex);
                lines.push_back(line);
            };
            together.arrive_and_wait();
            counts[index] = host::EnvironmentService::bootReconcile(print, logger, prefix);
        });
    for (auto& thread : hosts) thread.join();

    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 6);
    const std::string reaping = "[Env] boot reconcile — reaping orphaned service ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(reaping); }), 6);
    for (const auto& orphan : orphans)
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             reaping + orphan.managedId + " (pid " + std::to_string(orphan.pid) + ") from a prior host"),
                  1)
            << orphan.managedId;
    const auto waits = hold.waits();
    EXPECT_EQ(std::count_if(waits.begin(), waits.end(),
                            [](const auto& wait) { return wait.name == host::ProcessTree::killSweepWaitName; }),
              6)
        << "each orphan ended by one reconcile";

    hold.advance(host::ProcessTree::killSweepDelay);
    for (const auto& orphan : orphans)
        EXPECT_TRUE(tamzil::testing::waitFor([&] { return !tamzil::testing::isRunning(orphan.pid); })) << orphan.managedId;
}

TEST_F(Environments, ManifestTrustAsksTheCredentialHelperThenTheConnectedAccounts) {
    std::ofstream(home.path() / ".gitconfig") << "[credential]\n\thelper = \"!f() { echo username=OctoCat; echo password=x; }; f\"\n";
    git(root, {"init", "-q"});
    git(root, {"remote", "add", "origin", "git@github.com:octocat/repo.git"});
    EXPECT_TRUE(io.run(trust->isTrusted(root), 20s));
    EXPECT_EQ(accountFetches.load(), 0);

    git(root, {"remote", "set-url", "origin", "https://github.com/Trusted-Owner/repo"});
    EXPECT_TRUE(io.run(trust->isTrusted(root), 20s));
    EXPECT_EQ(accountFetches.load(), 1);
    git(root, {"remote", "set-url", "origin", "https://github.com/stranger/repo"});
    EXPECT_FALSE(io.run(trust->isTrusted(root), 20s));
    EXPECT_EQ(accountFetches.load(), 1) << "the accounts are kept for 300 s";

    git(root, {"remote", "set-url", "origin", "https://evil.example/github.com/octocat/repo"});
    EXPECT_FALSE(io.run(trust->isTrusted(root), 20s));
    git(root, {"config", "tamzil.installationId", "42"});
    EXPECT_TRUE(io.run(trust->isTrusted(root), 20s));
}

}  // namespace

namespace {

TEST_F(Environments, AServiceBeingStartedIsNotStartedTwice) {
    const auto managedId = "environment:" + root + ":web";
    ASSERT_TRUE(records->beginStart(managedId));
    io.run(service->ensureServiceStarted(root, "web", "true", workspace));
    EXPECT_TRUE(printedLine("[Env] service web is being started by another check — wait"));
    EXPECT_TRUE(registry->list(std::nullopt).empty());
    records->endStart(managedId);

    io.run(service->ensureServiceStarted(root, "web", "true", workspace));
    const auto started = records->find(managedId);
    ASSERT_TRUE(started);
    EXPECT_TRUE(manager->sessionExists(started->sessionId));
    io.run(service->ensureServiceStarted(root, "web", "true", workspace));
    EXPECT_TRUE(printedLine("[Env] service web port down but booting ("));
    EXPECT_EQ(registry->list(std::nullopt).size(), 1u);
}

}  // namespace
