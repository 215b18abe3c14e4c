// Times fs.search through the host's entry (rg path and built-in walk) against rg run alone, alternately, and prints ratios:
// on a tree of 100,000 small files and on one 256 MiB file.
#include "Platform/Memory/FreedMemoryWatch.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "bench/BenchSupport.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Project/RipgrepLineRun.hpp"
#include "Tamzil_Host/Project/SearchService.hpp"
#include "tamzil/v1/search/search.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace search = tamzil::v1::search;
using Clock = std::chrono::steady_clock;

constexpr int fileCount = 100'000;
constexpr int filesPerFolder = 100;
constexpr const char* needle = "needle_token_42";
constexpr std::size_t largeFileBytes = 256u << 20;
// Just under the built-in walk's 5 MiB limit.
constexpr std::size_t walkSizedFileBytes = 4'800'000;
constexpr int largeFileMatchEvery = 73;  // about 49,000 matching lines in the large file
const std::filesystem::path ripgrep = "/usr/bin/rg";

// 1,000 folders of 100 small source-like files; one file in a hundred holds the needle once.
void generateTree(const std::filesystem::path& root) {
    if (std::filesystem::exists(root / ".complete")) return;
    std::filesystem::remove_all(root);
    std::string body;
    for (int line = 0; line < 20; ++line)
        body += "export function handler" + std::to_string(line) + "(request) { return request.value + " +
                std::to_string(line) + "; }\n";
    for (int i = 0; i < fileCount; ++i) {
        const auto folder = root / ("pkg" + std::to_string(i / filesPerFolder / 10)) / ("mod" + std::to_string(i / filesPerFolder));
        if (i % filesPerFolder == 0) std::filesystem::create_directories(folder);
        std::ofstream out(folder / ("file" + std::to_string(i) + ".ts"), std::ios::binary);
        out << body;
        if (i % 100 == 7) out << "const marker = '" << needle << "';\n";
    }
    std::ofstream(root / ".complete") << "done\n";
}

// One source-like file of about `bytes`; one line in 73 holds the needle.
void generateLargeFile(const std::filesystem::path& root, std::size_t bytes) {
    if (std::filesystem::exists(root / ".complete")) return;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::ofstream out(root / "large.ts", std::ios::binary);
    std::string chunk;
    std::size_t written = 0;
    for (long line = 0; written + chunk.size() < bytes; ++line) {
        const std::string number = std::to_string(line);
        chunk += line % largeFileMatchEvery == 7
                     ? "const marker" + number + " = '" + needle + "';\n"
                     : "export function handler" + number + "(request) { return request.value + " + number + "; }\n";
        if (chunk.size() >= (1u << 20)) {
            out << chunk;
            written += chunk.size();
            chunk.clear();
        }
    }
    out << chunk;
    out.close();
    std::ofstream(root / ".complete") << "done\n";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Wall time of one run; the CPU time this process (every thread of it, rg not
// counted) spent meanwhile goes to `cpu`.
double seconds(const std::function<void()>& run, std::vector<double>* cpu = nullptr) {
    const double cpuBefore = processCpuSeconds();
    const auto started = Clock::now();
    run();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    if (cpu) cpu->push_back(processCpuSeconds() - cpuBefore);
    return wall;
}

search::SearchRequest request(const std::filesystem::path& root, bool filenames, const char* namePattern = "file4242") {
    search::SearchRequest made;
    made.mutable_workspace()->set_cwd(root.string());
    made.set_pattern(filenames ? namePattern : needle);
    made.set_case_sensitive(true);
    made.set_max_results(100'000);
    if (filenames) made.set_mode(search::SearchRequest::FILENAME);
    return made;
}

// One call of the fs.search entry as the bus would make it: payload in, payload out.
struct Found {
    std::size_t files = 0;
    std::size_t lines = 0;
};

// The encoded reply; decoding it is the caller's work, not timed.
std::string throughEntry(asio::io_context& io, const tamzil::host::BusMethodEntry& entry, const std::string& payload) {
    auto future = asio::co_spawn(io, entry(payload, {}, "user"), asio::use_future);
    return future.get().payload;
}

Found countFound(const std::string& reply) {
    search::SearchResponse response;
    response.ParseFromString(reply);
    Found found{static_cast<std::size_t>(response.results_size()), 0};
    for (const auto& file : response.results()) found.lines += static_cast<std::size_t>(file.matches_size());
    return found;
}

struct Figures {
    double min;
    double median;
    double max;
};

// Each run's time divided by the median of rg alone.
Figures ratios(std::vector<double> runs, double base) {
    std::sort(runs.begin(), runs.end());
    return {runs.front() / base, runs[runs.size() / 2] / base, runs.back() / base};
}

// The earlier floor: rg collected by the process runner into one string. Printed for
// reference only; its collecting is not the service's work.
std::size_t ripgrepCollected(const std::filesystem::path& root, const std::vector<std::string>& args) {
    const auto result = tamzil::host::ProcessRunner::runBlocking(
        ripgrep, args, {.cwd = root, .env = std::nullopt, .timeout = std::chrono::seconds(60)});
    return result.stdout.size();
}

// The floor: the service's own rg invocation (the same launch, so the same arguments,
// environment, working folder and pipes), both outputs read into one buffer and dropped
// as fast as a blocked thread can, from spawn to reaped.
std::size_t ripgrepFloor(const std::filesystem::path& root, const std::vector<std::string>& args) {
    auto launch = tamzil::host::ChildLaunch::start(ripgrep, args, tamzil::project::RipgrepLineRun::launchRequest(root.string()));
    if (!launch.started()) return 0;
    static std::vector<char> buffer(1 << 20);
    std::array<pollfd, 2> outputs{pollfd{launch.stdoutFd(), POLLIN, 0}, pollfd{launch.stderrFd(), POLLIN, 0}};
    std::size_t total = 0;
    while (outputs[0].fd >= 0 || outputs[1].fd >= 0) {
        if (::poll(outputs.data(), outputs.size(), -1) < 0) continue;
        for (auto& output : outputs) {
            if (output.fd < 0 || output.revents == 0) continue;
            const ssize_t count = ::read(output.fd, buffer.data(), buffer.size());
            if (count > 0) total += static_cast<std::size_t>(count);
            else if (count == 0 || errno != EINTR) output.fd = -1;
        }
    }
    ::waitpid(launch.pid(), nullptr, 0);
    return total;
}

// The same rg as a shell runs it with its output redirected to a file: no reader at all.
void ripgrepToFile(const std::filesystem::path& root, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string sink = (std::filesystem::temp_directory_path() / "tamzil-search-bench.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::vector<std::string> words{ripgrep.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, ripgrep.c_str(), &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
}

void writeReply(const std::filesystem::path& folder, std::size_t index, const std::string& reply) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ("reply-" + std::to_string(index) + ".bin"), std::ios::binary) << reply;
}

void printFigure(const char* name, const std::vector<double>& runs, double floor) {
    const Figures figures = ratios(runs, floor);
    std::printf("  %-40s %8.1f ms   ratio %.2f (min %.2f, max %.2f)\n", name, median(runs) * 1000, figures.median,
                figures.min, figures.max);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path root =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "tamzil-search-bench";
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    // "large" times the single-file cases only; "rg-path" runs only the rg path on the
    // 256 MiB file (for a profiler); "filename" times the file-name case only. A fourth
    // argument names a folder for the encoded replies.
    const std::string only = argc > 3 ? argv[3] : "";
    const bool largeOnly = only == "large" || only == "rg-path";
    const bool filenamesOnly = only == "filename";
    const bool ripgrepPathOnly = only == "rg-path";
    const std::optional<std::filesystem::path> replyFolder =
        argc > 4 ? std::optional<std::filesystem::path>(argv[4]) : std::nullopt;
    if (!largeOnly) {
        std::cout << "generating " << fileCount << " files under " << root << " (kept for later runs)\n";
        generateTree(root);
    }

    // The host's own process settings; its FreedMemoryWatch runs in the "host settings" variant only,
    // checking every 50 ms where the host checks every 2 s (its rule scaled to that), so what it costs shows forty times over.
    const bool glibcDefaults = tamzil::bench::glibcDefaultsAsked();
    tamzil::app::HostRun::applyProcessSettings(glibcDefaults ? tamzil::app::HostRun::Allocator::glibcDefaults
                                                             : tamzil::app::HostRun::Allocator::host);
    std::printf("allocator: %s\n", glibcDefaults ? "glibc's defaults" : "the host's (two heaps, fixed limits)");
    constexpr std::chrono::milliseconds watchEvery{50};

    // The host's I/O thread: kept running for the whole benchmark.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });
    asio::thread_pool pool(4);
    const auto watch = tamzil::platform::FreedMemoryWatch::create(
        pool, tamzil::platform::FreedMemoryWatch::glibcProbe(), tamzil::platform::MemoryReturnRule::hostSettingsEvery(watchEvery));
    auto systemLog = std::make_shared<tamzil::platform::CapturingSystemLog>();
    tamzil::host::RemoteLogger logger(systemLog, std::string("bench"));
    auto withRipgrep = tamzil::project::SearchService::create(pool.get_executor(), logger,
                                                              [] { return std::optional(ripgrep); });
    auto withWalk = tamzil::project::SearchService::create(pool.get_executor(), logger,
                                                           [] { return std::optional<std::filesystem::path>(); });
    const auto ripgrepEntry = withRipgrep->searchEntry();
    const auto walkEntry = withWalk->searchEntry();

    struct Case {
        const char* name;
        std::filesystem::path root;
        bool filenames;
        // The file-name pattern: a few names match the default, every name ".ts".
        const char* namePattern = "file4242";
    };
    const std::filesystem::path largeRoot = root.string() + "-large";
    const std::filesystem::path walkSizedRoot = root.string() + "-walk-sized";
    if (!filenamesOnly) {
        std::cout << "generating one " << (largeFileBytes >> 20) << " MiB file under " << largeRoot << " (kept)\n";
        generateLargeFile(largeRoot, largeFileBytes);
        generateLargeFile(walkSizedRoot, walkSizedFileBytes);
    }
    std::vector<Case> cases;
    if (filenamesOnly) cases = {Case{"filename", root, true}, Case{"filename, every name", root, true, ".ts"}};
    if (!largeOnly && !filenamesOnly) cases = {Case{"content", root, false}, Case{"filename", root, true}};
    if (!ripgrepPathOnly && !filenamesOnly) cases.push_back(Case{"content, one 4.8 MB file", walkSizedRoot, false});
    if (!filenamesOnly) cases.push_back(Case{"content, one 256 MiB file", largeRoot, false});
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& each = cases[index];
        const auto req = request(each.root, each.filenames, each.namePattern);
        const std::string payload = req.SerializeAsString();
        const auto args = each.filenames ? tamzil::project::ripgrepFilenameArguments(req)
                                         : tamzil::project::ripgrepContentArguments(req);
        std::vector<double> floor, collected, toFile, hostRipgrep, hostWatched, hostWalk, floorCpu, hostRipgrepCpu;
        std::string reply;
        // Variants alternate within each round, so machine noise hits them alike.
        for (int round = 0; round < rounds; ++round) {
            if (ripgrepPathOnly) {
                hostRipgrep.push_back(seconds([&] { reply = throughEntry(io, ripgrepEntry, payload); }));
                continue;
            }
            floor.push_back(seconds([&] { ripgrepFloor(each.root, args); }, &floorCpu));
            const auto watched = [&] {
                watch->start(watchEvery);
                hostWatched.push_back(seconds([&] { throughEntry(io, ripgrepEntry, payload); }));
                watch->stop();
            };
            if (round % 2 == 1) watched();
            hostRipgrep.push_back(seconds([&] { reply = throughEntry(io, ripgrepEntry, payload); }, &hostRipgrepCpu));
            if (round % 2 == 0) watched();
            hostWalk.push_back(seconds([&] { throughEntry(io, walkEntry, payload); }));
            collected.push_back(seconds([&] { ripgrepCollected(each.root, args); }));
            toFile.push_back(seconds([&] { ripgrepToFile(each.root, args); }));
        }
        if (replyFolder) writeReply(*replyFolder, index, reply);
        const Found found = countFound(reply);
        std::printf("%s mode, %zu files and %zu lines matched (reply %zu bytes), %d rounds:\n", each.name, found.files,
                    found.lines, reply.size(), rounds);
        if (ripgrepPathOnly) {
            std::printf("  fs.search, rg path %8.1f ms median\n", median(hostRipgrep) * 1000);
            continue;
        }
        // Every ratio is each run's time over the median of the floor.
        const double base = median(floor);
        std::printf("  %-40s %8.1f ms\n", "floor: the service's rg, drained", base * 1000);
        printFigure("fs.search, rg path (aim <= 1.10)", hostRipgrep, base);
        printFigure("fs.search, rg path, host settings", hostWatched, base);
        std::printf("  %-40s %8.2fx (aim <= 1.10)\n", "rg path: host settings / glibc defaults", median(hostWatched) / median(hostRipgrep));
        printFigure("fs.search, built-in walk (aim <= 1.50)", hostWalk, base);
        printFigure("rg collected by runBlocking", collected, base);
        printFigure("rg with its output to a file", toFile, base);
        std::printf("  host CPU time, median: %.1f ms beside the floor's rg, %.1f ms beside the rg path's\n",
                    median(floorCpu) * 1000, median(hostRipgrepCpu) * 1000);
    }
    std::printf("trims by the watch while it ran: %zu\n", watch->returns());
    watch->stop();
    work.reset();
    ioThread.join();
    pool.join();
    return 0;
}
