// Bursts through the RPC server (500 large reads; searches, git calls, reads and writes mixed): resident memory at rest, at the peak and 30 s after, with the host's process settings beside glibc's defaults.

#include "Platform/Memory/FreedMemoryWatch.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusRpcBudget.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "bench/support/HostBusBench.hpp"
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bus = tamzil::bus;
using Clock = std::chrono::steady_clock;

constexpr const char* userId = "bench";
constexpr const char* hostDevice = "bus-host";
constexpr std::size_t readBytes = 6'000'000;
constexpr double allowedGrowthMiB = 64;
constexpr int settleSeconds = 30;

double statusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return 0;
}

// The peak from here on: the kernel's high-water mark starts again at what is resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A child's whole output as lines kept in memory, as the host's families gather a search's or git's answer.
std::vector<std::string> outputLines(const std::string& command) {
    std::vector<std::string> lines;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return lines;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, pipe) > 0) lines.emplace_back(line);
    std::free(line);
    ::pclose(pipe);
    return lines;
}

struct Workspace {
    std::filesystem::path tree;
    std::filesystem::path writes;
};

// A handler's work on the blocking pool, as the families run theirs.
asio::awaitable<bus::BusRpcReply> onPool(asio::thread_pool& pool, std::function<std::string()> work) {
    std::string payload = co_await asio::co_spawn(
        pool, [work = std::move(work)]() -> asio::awaitable<std::string> { co_return work(); }, asio::use_awaitable);
    co_return bus::BusRpcReply{std::move(payload), {}};
}

// read: a fresh 6 MB reply; write: the payload into a file; search, git: their output gathered, a small reply.
bus::BusRpcHandler workHandler(asio::thread_pool& pool, const Workspace& workspace) {
    return [&pool, &workspace](std::string method, std::string payload, bus::BusRequestContext) -> asio::awaitable<bus::BusRpcReply> {
        if (method == "read") {
            bus::BusRpcReply reply;
            reply.payload.assign(readBytes, 'r');
            co_return reply;
        }
        if (method == "write") {
            co_return co_await onPool(pool, [&workspace, payload = std::move(payload)] {
                static std::atomic<int> next{0};
                const auto path = workspace.writes / ("w" + std::to_string(next++ % 64));
                std::ofstream(path, std::ios::binary) << payload;
                return std::string("ok");
            });
        }
        if (method == "search") {
            co_return co_await onPool(pool, [&workspace] {
                const auto lines = outputLines("rg --no-config -n compute " + workspace.tree.string());
                return std::to_string(lines.size());
            });
        }
        if (method == "git") {
            co_return co_await onPool(pool, [&workspace] {
                const auto lines = outputLines("git -C " + workspace.tree.string() + " log -p -1 --no-color");
                return std::to_string(lines.size());
            });
        }
        co_return bus::BusRpcReply{"{}", {}};
    };
}

// 400 source-like files of 20 KB under git, for the searches and git calls.
Workspace makeWorkspace(const std::filesystem::path& root) {
    Workspace workspace{root / "tree", root / "writes"};
    std::filesystem::create_directories(workspace.tree);
    std::filesystem::create_directories(workspace.writes);
    for (int file = 0; file < 400; ++file) {
        std::ofstream out(workspace.tree / ("f" + std::to_string(file) + ".ts"));
        for (int line = 0; line < 400; ++line) out << "    const line" << line << " = compute(value, " << file << ");\n";
    }
    const std::string git = "git -C " + workspace.tree.string();
    const std::string setUp = git + " init -q && " + git + " add -A && " + git +
                              " -c user.name=bench -c user.email=bench@localhost commit -qm tree";
    if (std::system(setUp.c_str()) != 0) throw std::runtime_error("git set-up failed");
    return workspace;
}

struct BurstOutcome {
    int answered = 0;
    int busy = 0;
    int failed = 0;
};

// Sends every call at once from one phone and waits for all the answers.
BurstOutcome burst(asio::io_context& io, const std::shared_ptr<bus::BusConnection>& phone,
                   const std::vector<std::pair<std::string, std::string>>& calls) {
    std::atomic<int> answered{0}, busy{0}, failed{0}, done{0};
    for (const auto& call : calls) {
        const std::string subject = std::string("rpc.") + userId + "." + hostDevice + ".work." + call.first;
        asio::co_spawn(io, [&, subject, payload = call.second]() -> asio::awaitable<void> {
            try {
                const auto reply = co_await phone->request(subject, payload, std::nullopt, bus::BusSeconds(120));
                (reply.payload.empty() ? failed : answered)++;
            } catch (const bus::BusError& error) {
                (error.kind() == bus::BusError::Kind::application && error.code() == bus::BusErrorCode::unavailable ? busy
                                                                                                                   : failed)++;
            }
            ++done;
        }, asio::detached);
    }
    while (done.load() < static_cast<int>(calls.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return BurstOutcome{answered.load(), busy.load(), failed.load()};
}

std::vector<std::pair<std::string, std::string>> largeReads(int count) {
    return std::vector<std::pair<std::string, std::string>>(count, {"read", "{}"});
}

// 100 searches, 50 git calls, 300 reads and 50 writes of 1 MiB, interleaved.
std::vector<std::pair<std::string, std::string>> mixedCalls() {
    std::vector<std::pair<std::string, std::string>> calls;
    const std::string written(1024 * 1024, 'w');
    for (int i = 0; i < 500; ++i) {
        if (i % 5 == 0) calls.emplace_back("search", "{}");
        else if (i % 10 == 1) calls.emplace_back("git", "{}");
        else if (i % 10 == 3) calls.emplace_back("write", written);
        else calls.emplace_back("read", "{}");
    }
    return calls;
}

// One child: one variant, both bursts. Prints "result <burst> <seconds> <rest> <peak> <after30>" lines for the parent.
int runChild(bool hostSettings, int requests) {
    // The host's own process settings, its allocator settings (two heaps, fixed limits) in the host variant only:
    // the variants differ by it and by the host's FreedMemoryWatch.
    tamzil::app::HostRun::applyProcessSettings(hostSettings ? tamzil::app::HostRun::Allocator::host
                                                            : tamzil::app::HostRun::Allocator::glibcDefaults);
    tamzil::testing::TemporaryDirectory folder;
    const Workspace workspace = makeWorkspace(folder.path());
    tamzil::testing::NatsTestServer server;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> ioThreads;
    for (int i = 0; i < 4; ++i) ioThreads.emplace_back([&io] { io.run(); });
    asio::thread_pool blocking(4);
    std::shared_ptr<tamzil::platform::FreedMemoryWatch> watch;
    if (hostSettings) {
        watch = tamzil::platform::FreedMemoryWatch::create(blocking);
        watch->start();
    }

    auto host = tamzil::bench::connectBus(io, server, userId, hostDevice);
    auto rpc = bus::BusRpcServer::create(io.get_executor(), host);
    asio::co_spawn(io, rpc->registerFamily("work", workHandler(blocking, workspace)), asio::use_future).get();
    asio::co_spawn(io, rpc->start(), asio::use_future).get();
    auto phone = tamzil::bench::connectBus(io, server, userId, "bench-phone");
    burst(io, phone, {{"stat", "{}"}, {"search", "{}"}, {"git", "{}"}});  // both ends warm
    // The rest: once the warm-up has settled (the host's watch looks every 2 s), alike in both variants.
    std::this_thread::sleep_for(std::chrono::seconds(6));

    const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> bursts[] = {
        {"reads", largeReads(requests)}, {"mixed", mixedCalls()}};
    const double firstRest = statusMiB("VmRSS:");
    for (const auto& [name, calls] : bursts) {
        const double resting = statusMiB("VmRSS:");
        resetPeak();
        const auto started = Clock::now();
        const BurstOutcome outcome = burst(io, phone, calls);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double peak = statusMiB("VmHWM:");
        int backAfter = -1;
        double after = 0;
        for (int second = 1; second <= settleSeconds; ++second) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            after = statusMiB("VmRSS:");
            if (backAfter < 0 && after - resting <= allowedGrowthMiB) backAfter = second;
        }
        std::printf("  %-8s %-5s: %zu calls: %d answered, %d UNAVAILABLE, %d failed in %.2f s; resident %.1f MiB at rest, "
                    "%.1f at the peak, %.1f 30 s after (%s; within 64 MiB after %d s; %+.1f over the rest before the first burst)\n",
                    hostSettings ? "host" : "defaults", name, calls.size(), outcome.answered, outcome.busy, outcome.failed,
                    seconds, resting, peak, after, after - resting <= allowedGrowthMiB ? "within 64 MiB" : "OVER 64 MiB",
                    backAfter, after - firstRest);
        std::printf("result %s %.4f %.1f %.1f %.1f %d\n", name, seconds, resting, peak, after, outcome.answered);
    }
    if (watch) std::printf("  trims: %zu\n", watch->returns());
    std::fflush(stdout);
    if (watch) watch->stop();
    asio::co_spawn(io, rpc->stop(), asio::use_future).get();
    asio::co_spawn(io, phone->stop(), asio::use_future).get();
    asio::co_spawn(io, host->stop(), asio::use_future).get();
    work.reset();
    io.stop();
    for (auto& thread : ioThreads) thread.join();
    blocking.join();
    return 0;
}

// What the budget's bookkeeping adds to one request that finds room: admission, the charge of its reply, the release and the end.
double budgetNanosPerRequest() {
    bus::BusRpcBudget budget;
    const auto never = []() -> bus::BusRpcBudget::Start { return [] {}; };
    constexpr int rounds = 2'000'000;
    std::size_t ran = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        ran += budget.admit(bus::BusRpcBudget::Lane::standard, 64, never) == bus::BusRpcBudget::Admission::run;
        budget.chargeReply(4096);
        ran += budget.releaseReply(4096).size();
        ran += budget.finish(bus::BusRpcBudget::Lane::standard).size();
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (ran == 0) std::printf("(no request ran)\n");
    return nanos / rounds;
}

struct Figures {
    // The burst's time, and that per answered call: the budget turns a varying share away.
    std::vector<double> seconds, perAnswered, rest, peak, after;
};

double median(std::vector<double> values) { return tamzil::bench::percentile(std::move(values), 0.5); }

}  // namespace

int main(int argc, char** argv) {
    // --child host|defaults REQUESTS: one variant in this process (the parent runs them).
    if (argc > 3 && std::string(argv[1]) == "--child")
        try {
            return runChild(std::string(argv[2]) == "host", std::atoi(argv[3]));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench failed: %s\n", error.what());
            return 1;
        }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 500;
    // The variants differ in a process-wide part (the allocator's history), so each runs in a
    // child of its own, the two taking turns.
    std::map<std::string, std::map<std::string, Figures>> figures;  // variant → burst → figures
    std::printf("budget bookkeeping per request: %.0f ns\n", budgetNanosPerRequest());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int round = 0; round < rounds; ++round)
        for (int turn = 0; turn < 2; ++turn) {
            const std::string variant = (turn + round) % 2 == 0 ? "host" : "defaults";
            std::printf("round %d, %s:\n", round + 1, variant.c_str());
            std::fflush(stdout);
            const std::string command = self + " --child " + variant + " " + std::to_string(requests);
            std::FILE* child = ::popen(command.c_str(), "r");
            if (!child) return 1;
            char line[1024];
            while (std::fgets(line, sizeof line, child)) {
                char name[32];
                double seconds = 0, rest = 0, peak = 0, after = 0;
                int answered = 0;
                if (std::sscanf(line, "result %31s %lf %lf %lf %lf %d", name, &seconds, &rest, &peak, &after, &answered) == 6) {
                    auto& into = figures[variant][name];
                    into.seconds.push_back(seconds);
                    into.perAnswered.push_back(seconds * 1000 / std::max(1, answered));
                    into.rest.push_back(rest);
                    into.peak.push_back(peak);
                    into.after.push_back(after);
                } else {
                    std::fputs(line, stdout);
                    std::fflush(stdout);
                }
            }
            if (::pclose(child) != 0) return 1;
        }
    std::printf("medians over %d rounds (host: the host's process settings and its FreedMemoryWatch; defaults: glibc's "
                "defaults, no trim)\n",
                rounds);
    for (const char* name : {"reads", "mixed"}) {
        const Figures& host = figures["host"][name];
        const Figures& defaults = figures["defaults"][name];
        std::printf("  %-5s burst time host / defaults %.2fx (%.2f s / %.2f s), per answered call %.2fx (%.2f ms / %.2f ms); host: rest %.1f, peak %.1f, 30 s after %.1f MiB "
                    "(%+.1f); defaults: rest %.1f, peak %.1f, 30 s after %.1f MiB (%+.1f)\n",
                    name, median(host.seconds) / median(defaults.seconds), median(host.seconds), median(defaults.seconds),
                    median(host.perAnswered) / median(defaults.perAnswered), median(host.perAnswered),
                    median(defaults.perAnswered),
                    median(host.rest), median(host.peak), median(host.after), median(host.after) - median(host.rest),
                    median(defaults.rest), median(defaults.peak), median(defaults.after),
                    median(defaults.after) - median(defaults.rest));
    }
    return 0;
}
