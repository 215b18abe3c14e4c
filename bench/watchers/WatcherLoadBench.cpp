// The file watcher's first load of a tree against reading and SHA-1 hashing the same files in one thread.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/App/LateBusPublishing.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tamzil;
using Clock = std::chrono::steady_clock;

constexpr int folderCount = 500;
constexpr int filesPerFolder = 100;  // 50,000 files

// Source-like files of about 2 KB, in folders of a hundred.
std::vector<std::string> writeTree(const std::filesystem::path& root) {
    std::vector<std::string> paths;
    for (int folder = 0; folder < folderCount; ++folder) {
        const auto dir = root / ("pkg" + std::to_string(folder / 50)) / ("mod" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        for (int file = 0; file < filesPerFolder; ++file) {
            const auto path = dir / ("file" + std::to_string(file) + ".ts");
            std::string text;
            for (int line = 0; line < 40; ++line)
                text += "export const value" + std::to_string(line) + " = " + std::to_string(folder * file + line) + "; // note\n";
            std::ofstream(path, std::ios::binary) << text;
            paths.push_back(path.string());
        }
    }
    return paths;
}

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct Measure {
    double wall = 0;
    double cpu = 0;
};

// The floor: every file read and its blob hash taken, in this thread.
Measure readAndHash(const std::vector<std::string>& paths) {
    const auto started = Clock::now();
    const double cpu = processCpuSeconds();
    std::size_t digestBytes = 0;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        digestBytes += files::gitBlobHash(bytes).size();
    }
    if (digestBytes == 0) std::puts("no files");
    return {std::chrono::duration<double>(Clock::now() - started).count(), processCpuSeconds() - cpu};
}


double threadCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr std::size_t changedFiles = 20'000;

// TAMZIL_BENCH_CHANGES=1: with the lease held after its load, 20,000 files are rewritten and the
// change feed is timed until the mirror holds every one's new size; CPU is the process's less this
// thread's (the writes and the polls of the mirror are the bench's, not the host's).
Measure changeFeed(const std::filesystem::path& root, files::FileMirror& mirror, const std::vector<std::string>& paths,
                   int round) {
    const auto started = Clock::now();
    const double cpu = processCpuSeconds() - threadCpuSeconds();
    std::vector<std::int64_t> sizes;
    for (std::size_t i = 0; i < changedFiles && i < paths.size(); ++i) {
        std::ofstream(paths[i], std::ios::binary | std::ios::app) << "// changed in round " << round << "\n";
        sizes.push_back(static_cast<std::int64_t>(std::filesystem::file_size(paths[i])));
    }
    for (std::size_t i = 0; i < sizes.size();) {
        const auto record = mirror.record(root.string(), std::filesystem::relative(paths[i], root).string());
        if (record && record->current.size == sizes[i]) {
            ++i;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {std::chrono::duration<double>(Clock::now() - started).count(), processCpuSeconds() - threadCpuSeconds() - cpu};
}

struct Load {
    Measure measure;
    std::optional<Measure> changes;
    double residentGrowthMiB = 0;
};

// A new registry and an empty mirror take a lease on the root: the time until its initial load
// is done, and the resident memory it added while the lease is held.
Load watcherLoad(const std::filesystem::path& root, const std::filesystem::path& support, asio::io_context& io,
                 asio::thread_pool& pool, host::RemoteLogger& logger, const std::shared_ptr<platform::CapturingSystemLog>& log,
                 const std::vector<std::string>* changedPaths, int round) {
    auto mirror = std::make_shared<files::FileMirror>(support / "files.db");
    mirror->ensureOpen();
    watchers::WatcherRegistry::Dependencies dependencies;
    dependencies.ioExecutor = io.get_executor();
    dependencies.blockingExecutor = pool.get_executor();
    dependencies.mirror = mirror;
    dependencies.publishing = std::make_shared<app::LateBusPublishing>();
    dependencies.userDefaultsFile = support / "defaults.json";
    dependencies.hostDeviceId = "bench-host";
    dependencies.logger = &logger;
    dependencies.plainLog = log->makeHandle("app.tamzil.Tamzil-Host", "plain");
    auto registry = watchers::WatcherRegistry::create(std::move(dependencies));
    v1::Workspace workspace;
    workspace.set_cwd(root.string());

    const double resident = residentMiB();
    const auto started = Clock::now();
    const double cpu = processCpuSeconds();
    registry->acquireLease(root.string(), workspace, "room", "bench-device", "bench-user");
    while (!registry->initialSyncComplete(root.string())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Load load{{std::chrono::duration<double>(Clock::now() - started).count(), processCpuSeconds() - cpu}, std::nullopt, 0};
    load.residentGrowthMiB = residentMiB() - resident;
    if (std::getenv("TAMZIL_BENCH_CHANGES") != nullptr) load.changes = changeFeed(root, *mirror, *changedPaths, round);
    registry->stopAll();
    registry.reset();
    // A root's rows go behind its end; the next round's figures are not to carry that work.
    const std::string firstFile = std::filesystem::relative((*changedPaths)[0], root).string();
    for (int wait = 0; wait < 6000 && mirror->record(root.string(), firstFile); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mirror->close();
    std::error_code ignored;  // a write the stopped registry still ends may land meanwhile
    std::filesystem::remove_all(support, ignored);
    return load;
}

struct Spread {
    double min, median, max;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    tamzil::testing::TemporaryDirectory folder;
    const auto root = folder.path() / "tree";
    std::printf("writing %d files under %s\n", folderCount * filesPerFolder, root.c_str());
    const auto paths = writeTree(root);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });
    asio::thread_pool pool(4);
    auto log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger(log);

    readAndHash(paths);  // the page cache holds every file from here on
    std::vector<double> cpuRatios, wallRatios, growths;
    for (int round = 0; round < rounds; ++round) {
        const Measure floor = readAndHash(paths);
        const Load load = watcherLoad(root, folder.path() / ("support-" + std::to_string(round)), io, pool, logger, log, &paths, round);
        cpuRatios.push_back(load.measure.cpu / floor.cpu);
        wallRatios.push_back(load.measure.wall / floor.wall);
        growths.push_back(load.residentGrowthMiB);
        std::printf("round %d: read and hash %.3f s (%.3f s CPU); first load %.3f s (%.3f s CPU, %.2fx), resident +%.1f MiB\n",
                    round + 1, floor.wall, floor.cpu, load.measure.wall, load.measure.cpu, cpuRatios.back(), growths.back());
        if (load.changes)
            std::printf("round %d: change feed of %zu files %.3f s (host CPU %.3f s)\n", round + 1, changedFiles,
                        load.changes->wall, load.changes->cpu);
        if (std::getenv("TAMZIL_BENCH_LOG") != nullptr)
            for (const auto& line : log->lines()) std::printf("  log: %s\n", line.c_str());
    }
    const Spread cpu = spreadOf(cpuRatios), wall = spreadOf(wallRatios), grown = spreadOf(growths);
    std::printf("first load CPU / read-and-hash CPU: min %.2fx  median %.2fx  max %.2fx (aim: within 1.5x)\n", cpu.min, cpu.median, cpu.max);
    std::printf("first load wall / read-and-hash wall: min %.2fx  median %.2fx  max %.2fx\n", wall.min, wall.median, wall.max);
    std::printf("resident growth per 50,000 files: min %.1f  median %.1f  max %.1f MiB (aim: within 20 MiB)\n", grown.min,
                grown.median, grown.max);
    work.reset();
    ioThread.join();
    pool.join();
    return 0;
}
