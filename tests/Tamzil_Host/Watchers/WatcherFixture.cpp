// WatcherTest: the temporary workspace, the registry's dependencies and the helpers the suites share.
#include "tests/Tamzil_Host/Watchers/WatcherFixture.hpp"

#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace tamzil::watchers::testing {

WatcherTest::WatcherTest() {
    home = std::filesystem::canonical(temporary.path());
    root = (home / "work").string();
    std::filesystem::create_directories(root);
    mirror = std::make_shared<files::FileMirror>(home / "support" / "files.db");
    // It opens with its first write, not with a lease: opened here, a query of files.db finds
    // its tables however early it comes.
    mirror->ensureOpen();
    git::GitService::Dependencies gitDependencies;
    gitDependencies.folders = {home / "tamzil/repos", home / "tamzil/bare", home / "tamzil/worktrees"};
    gitDependencies.logger = &logger;
    gitService = git::GitService::create(std::move(gitDependencies));
}

WatcherTest::~WatcherTest() {
    if (stateDisk) stateDisk->release();  // a case that failed mid-hang leaves nothing blocked on it
    if (registry) registry->stopAll();
    registry.reset();
    // A diff push still under way holds the registry, whose strand lives on the pool.
    io.settle();
    pool.join();
    if (narrowPool) narrowPool->join();
    mirror->close();
    stateDisk.reset();
}

void WatcherTest::mirrorOnAStateDisk() {
    stateDisk = std::make_unique<tamzil::testing::FuseMirror>();
    mirror->close();
    mirror = std::make_shared<files::FileMirror>(stateDisk->root() / "files.db");
    mirror->ensureOpen();
}

std::string WatcherTest::storedPaths(const std::string& rootDir) const {
    std::string paths;
    for (const auto& row : mirror->query(rootDir, "SELECT path FROM codebase ORDER BY path", {}).rows)
        paths += (paths.empty() ? "" : "|") + row.value("path", "");
    return paths;
}

bool WatcherTest::retriedUntil(platform::TimerClock::Hold& clock, const std::function<bool()>& done) {
    const auto retriesBegun = [&] {
        const auto waits = clock.waits();
        return static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [](const auto& wait) {
            return wait.name == WatcherRegistry::mirrorRetryTimerName;
        }));
    };
    for (std::size_t retry = 1;; ++retry) {
        if (!waitUntil([&] { return done() || retriesBegun() >= retry; })) return false;
        if (done()) return true;
        if (!clock.awaitAndExpire(WatcherRegistry::mirrorRetryTimerName, retry)) return false;
    }
}

void WatcherTest::makeRegistry(WatcherRegistry::Timing timing, std::size_t poolThreads) {
    registry.reset();
    if (poolThreads && !narrowPool) narrowPool = std::make_unique<boost::asio::thread_pool>(poolThreads);
    WatcherRegistry::Dependencies dependencies;
    dependencies.ioExecutor = io.executor();
    dependencies.blockingExecutor = poolThreads ? narrowPool->get_executor() : pool.get_executor();
    dependencies.mirror = mirror;
    dependencies.diskWork = diskWork;
    dependencies.publishing = publishing;
    dependencies.git = gitService;
    dependencies.userDefaultsFile = home / "config" / "defaults.json";
    dependencies.hostDeviceId = "host-device";
    dependencies.logger = &logger;
    dependencies.plainLog = plainLog->makeHandle("app.tamzil.Tamzil-Host", "plain");
    dependencies.deviceTrusted = deviceTrusted;
    dependencies.deviceUnpaired = deviceUnpaired;
    dependencies.timing = timing;
    registry = WatcherRegistry::create(std::move(dependencies));
}

v1::Workspace WatcherTest::workspace() const {
    v1::Workspace workspace;
    workspace.set_cwd(root);
    return workspace;
}

void WatcherTest::write(const std::string& relative, const std::string& text) const {
    const auto path = std::filesystem::path(root) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool WatcherTest::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void WatcherTest::waitForInitialSync(const std::string& rootDir) {
    ASSERT_TRUE(waitUntil([&] { return registry->initialSyncComplete(rootDir); })) << rootDir;
}

std::string WatcherTest::sqlite(const std::string& query) const {
    host::ProcessRunner::Options options;
    options.timeout = std::chrono::seconds(10);
    const auto result =
        host::ProcessRunner::runBlocking("/usr/bin/sqlite3", {(home / "support" / "files.db").string(), query}, options);
    EXPECT_EQ(result.exitCode, 0) << result.stderr;
    std::string output = result.stdout;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string WatcherTest::watch(const std::string& device, const std::string& path, const std::string& user) {
    v1::Workspace space = workspace();
    const std::string target = path.empty() ? root : root + "/" + path;
    return registry->acquireLease(target, space, user + "." + device, device, user);
}

void WatcherTest::watchRoots(const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        watch("phoneA", folder);
        const std::string rootDir = root + "/" + folder;
        ASSERT_TRUE(waitUntil([&] {
            const auto state = registry->streamState(rootDir);
            return registry->initialSyncComplete(rootDir) && state && !state->walking;
        })) << rootDir;
    }
}

std::function<bool(const RecordingWatcherPublishing::Item&)> WatcherTest::changeOf(const std::string& device,
                                                                            const std::string& path,
                                                                            const std::string& kind) {
    return [device, path, kind](const RecordingWatcherPublishing::Item& item) {
        if (item.deviceId != device || item.event != "fs.change") return false;
        v1::fs::ChangeEvent event;
        if (!event.ParseFromString(item.payload)) return false;
        return event.path() == path && (kind.empty() || event.event() == kind);
    };
}

}  // namespace tamzil::watchers::testing
