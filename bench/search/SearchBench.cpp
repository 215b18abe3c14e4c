// Times fs.search through the host's entry (rg path and built-in walk) against rg run alone, alternately, and prints ratios:
// on a tree of 100,000 small files and on one 256 MiB file.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Project/SearchService.hpp"
#include "tamzil/v1/search/search.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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

double seconds(const std::function<void()>& run) {
    const auto started = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

search::SearchRequest request(const std::filesystem::path& root, bool filenames) {
    search::SearchRequest made;
    made.mutable_workspace()->set_cwd(root.string());
    made.set_pattern(filenames ? "file4242" : needle);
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

std::size_t ripgrepAlone(const std::filesystem::path& root, const std::vector<std::string>& args) {
    const auto result = tamzil::host::ProcessRunner::runBlocking(
        ripgrep, args, {.cwd = root, .env = std::nullopt, .timeout = std::chrono::seconds(60)});
    return result.stdout.size();
}

// rg alone with its output read and dropped as fast as it comes: the floor without
// the runner's collecting of the output into one string.
std::size_t ripgrepDrained(const std::filesystem::path& root, const std::vector<std::string>& args) {
    int output[2];
    if (::pipe(output) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::vector<std::string> words{ripgrep.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, ripgrep.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::size_t total = 0;
    std::vector<char> buffer(1 << 20);
    for (ssize_t count; spawned == 0 && (count = ::read(output[0], buffer.data(), buffer.size())) > 0;)
        total += static_cast<std::size_t>(count);
    ::close(output[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path root =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "tamzil-search-bench";
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    // "large" as the third argument times the single-file cases only.
    const bool largeOnly = argc > 3 && std::string(argv[3]) == "large";
    if (!largeOnly) {
        std::cout << "generating " << fileCount << " files under " << root << " (kept for later runs)\n";
        generateTree(root);
    }

    // The host's I/O thread: kept running for the whole benchmark.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });
    asio::thread_pool pool(4);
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
    };
    const std::filesystem::path largeRoot = root.string() + "-large";
    std::cout << "generating one " << (largeFileBytes >> 20) << " MiB file under " << largeRoot << " (kept)\n";
    generateLargeFile(largeRoot, largeFileBytes);
    const std::filesystem::path walkSizedRoot = root.string() + "-walk-sized";
    generateLargeFile(walkSizedRoot, walkSizedFileBytes);
    std::vector<Case> cases;
    if (!largeOnly) cases = {Case{"content", root, false}, Case{"filename", root, true}};
    cases.push_back(Case{"content, one 4.8 MB file", walkSizedRoot, false});
    cases.push_back(Case{"content, one 256 MiB file", largeRoot, false});
    for (const Case& each : cases) {
        const auto req = request(each.root, each.filenames);
        const std::string payload = req.SerializeAsString();
        const auto args = each.filenames ? tamzil::project::ripgrepFilenameArguments(req)
                                         : tamzil::project::ripgrepContentArguments(req);
        std::vector<double> alone, drained, hostRipgrep, hostWalk;
        std::string reply;
        // Variants alternate within each round, so machine noise hits them alike.
        for (int round = 0; round < rounds; ++round) {
            alone.push_back(seconds([&] { ripgrepAlone(each.root, args); }));
            drained.push_back(seconds([&] { ripgrepDrained(each.root, args); }));
            hostRipgrep.push_back(seconds([&] { reply = throughEntry(io, ripgrepEntry, payload); }));
            hostWalk.push_back(seconds([&] { throughEntry(io, walkEntry, payload); }));
        }
        const Found found = countFound(reply);
        const double base = median(alone);
        const Figures onRipgrep = ratios(hostRipgrep, base);
        const Figures onWalk = ratios(hostWalk, base);
        std::printf("%s mode, %zu files and %zu lines matched, median of %d rounds:\n", each.name, found.files,
                    found.lines, rounds);
        std::printf("  rg alone            %8.1f ms\n", base * 1000);
        std::printf("  fs.search, rg path  %8.1f ms   ratio %.2f (min %.2f, max %.2f; aim <= 1.10)\n",
                    median(hostRipgrep) * 1000, onRipgrep.median, onRipgrep.min, onRipgrep.max);
        std::printf("  fs.search, fallback %8.1f ms   ratio %.2f (min %.2f, max %.2f; aim <= 1.50)\n",
                    median(hostWalk) * 1000, onWalk.median, onWalk.min, onWalk.max);
        const double floor = median(drained);
        const Figures onFloor = ratios(hostRipgrep, floor);
        std::printf("  rg alone, drained   %8.1f ms   rg path against it %.2f (min %.2f, max %.2f)\n", floor * 1000,
                    onFloor.median, onFloor.min, onFloor.max);
    }
    work.reset();
    ioThread.join();
    pool.join();
    return 0;
}
