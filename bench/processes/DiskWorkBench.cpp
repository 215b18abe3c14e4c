// The disk-work runner's cost a step: 4 KiB reads through it against the same reads hopped to a plain pool and back.
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int filesCount = 256;
constexpr int serialSteps = 4000;
constexpr int concurrentCallers = 32;
constexpr int stepsPerCaller = 250;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What an fs.read of a small file does on its thread: open, read, close.
std::size_t readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    std::array<char, 8192> buffer{};
    const auto got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

struct Figures {
    double p50Us = 0;
    double p99Us = 0;
    double cpuUsPerStep = 0;
};

using Step = std::function<asio::awaitable<std::size_t>(const std::string&)>;

double percentile(std::vector<double>& values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

asio::awaitable<void> caller(const Step& step, const std::vector<std::string>& files, int steps, int offset,
                             std::vector<double>& latencies) {
    for (int i = 0; i < steps; ++i) {
        const auto began = Clock::now();
        co_await step(files[static_cast<std::size_t>(offset + i) % files.size()]);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
}

// `callers` coroutines on the one loop thread, each taking its steps one after another.
Figures measure(asio::io_context& loop, const Step& step, const std::vector<std::string>& files, int callers, int steps) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(callers));
    const double cpuBefore = cpuSeconds();
    std::vector<std::future<void>> ends;
    for (int c = 0; c < callers; ++c)
        ends.push_back(asio::co_spawn(loop, caller(step, files, steps, c * 7, latencies[static_cast<std::size_t>(c)]),
                                      asio::use_future));
    for (auto& end : ends) end.get();
    const double cpu = cpuSeconds() - cpuBefore;
    std::vector<double> all;
    for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
    Figures figures;
    figures.cpuUsPerStep = cpu * 1e6 / static_cast<double>(all.size());
    figures.p50Us = percentile(all, 0.5);
    figures.p99Us = percentile(all, 0.99);
    return figures;
}

double median(std::vector<double> values) { return percentile(values, 0.5); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto folder = std::filesystem::temp_directory_path() / ("tamzil-disk-work-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::string> files;
    for (int i = 0; i < filesCount; ++i) {
        files.push_back((folder / ("f" + std::to_string(i) + ".txt")).string());
        std::ofstream(files.back()) << std::string(4096, 'x');
    }

    asio::io_context loop;
    auto guard = asio::make_work_guard(loop);
    std::thread loopThread([&] { loop.run(); });
    asio::thread_pool pool(4);
    tamzil::host::DiskWorkRunner runner(tamzil::host::DiskWorkRunner::Limits{});

    Step poolHop = [&](const std::string& path) -> asio::awaitable<std::size_t> {
        co_return co_await tamzil::host::runBlockingWork(pool.get_executor(), [path] { return readSmallFile(path); });
    };
    Step runnerStep = [&](const std::string& path) -> asio::awaitable<std::size_t> {
        const tamzil::host::DiskStep step{path, "f.txt", std::chrono::milliseconds(10'000)};
        co_return co_await runner.run(step, [path] { return readSmallFile(path); });
    };

    struct Series {
        std::vector<double> p50, p99, cpu;
        void add(const Figures& f) {
            p50.push_back(f.p50Us);
            p99.push_back(f.p99Us);
            cpu.push_back(f.cpuUsPerStep);
        }
    };
    // TAMZIL_DISK_BENCH_SIDE=runner (or hop) runs that side alone, for a profile of it.
    const char* sideAlone = std::getenv("TAMZIL_DISK_BENCH_SIDE");
    if (sideAlone && std::string(sideAlone) == "runner") poolHop = runnerStep;
    if (sideAlone && std::string(sideAlone) == "hop") runnerStep = poolHop;
    Series hopSerial, runnerSerial, hopConcurrent, runnerConcurrent;
    // Warm both once, then alternate so the machine's noise hits them alike.
    measure(loop, poolHop, files, 1, 500);
    measure(loop, runnerStep, files, 1, 500);
    for (int round = 0; round < rounds; ++round) {
        hopSerial.add(measure(loop, poolHop, files, 1, serialSteps));
        runnerSerial.add(measure(loop, runnerStep, files, 1, serialSteps));
        hopConcurrent.add(measure(loop, poolHop, files, concurrentCallers, stepsPerCaller));
        runnerConcurrent.add(measure(loop, runnerStep, files, concurrentCallers, stepsPerCaller));
        std::printf("round %d: one at a time p50 %.1f / %.1f us, cpu %.1f / %.1f us; 32 at a time p50 %.1f / %.1f us, "
                    "p99 %.1f / %.1f us, cpu %.1f / %.1f us (pool hop / runner)\n",
                    round + 1, hopSerial.p50.back(), runnerSerial.p50.back(), hopSerial.cpu.back(),
                    runnerSerial.cpu.back(), hopConcurrent.p50.back(), runnerConcurrent.p50.back(),
                    hopConcurrent.p99.back(), runnerConcurrent.p99.back(), hopConcurrent.cpu.back(),
                    runnerConcurrent.cpu.back());
    }
    std::printf("medians, runner / pool hop: one at a time p50 %.2fx, cpu %.2fx; 32 at a time p50 %.2fx, p99 %.2fx, cpu %.2fx\n",
                median(runnerSerial.p50) / median(hopSerial.p50), median(runnerSerial.cpu) / median(hopSerial.cpu),
                median(runnerConcurrent.p50) / median(hopConcurrent.p50),
                median(runnerConcurrent.p99) / median(hopConcurrent.p99),
                median(runnerConcurrent.cpu) / median(hopConcurrent.cpu));

    runner.stop();
    guard.reset();
    loopThread.join();
    pool.join();
    std::filesystem::remove_all(folder);
    return 0;
}
