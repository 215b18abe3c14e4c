// A burst of large reads through the RPC server: resident memory at rest, at the peak and once the burst is over.

#include "bench/support/HostBusBench.hpp"
#include "Platform/Memory/FreedMemory.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusRpcBudget.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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

double statusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return 0;
}

// A read's reply: a fresh buffer of the read's size, as the file family builds one.
asio::awaitable<bus::BusRpcReply> readHandler(std::string method, std::string, bus::BusRequestContext) {
    bus::BusRpcReply reply;
    const std::size_t bytes = method == "read" ? readBytes : 64;
    reply.payload.assign(bytes, 'r');
    co_return reply;
}

std::shared_ptr<bus::BusConnection> busConnection(asio::io_context& io, const tamzil::testing::NatsTestServer& server,
                                                  const std::string& device) {
    return tamzil::bench::connectBus(io, server, userId, device);
}

struct BurstOutcome {
    int answered = 0;
    int busy = 0;
    int failed = 0;
};

// Sends every request at once from one phone and waits for all the answers.
BurstOutcome burst(asio::io_context& io, const std::shared_ptr<bus::BusConnection>& phone, const std::string& method,
                   int count) {
    std::atomic<int> answered{0}, busy{0}, failed{0}, done{0};
    const std::string subject = std::string("rpc.") + userId + "." + hostDevice + ".fs." + method;
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            try {
                const auto reply = co_await phone->request(subject, "{}", std::nullopt, bus::BusSeconds(120));
                (reply.payload.empty() ? failed : answered)++;
            } catch (const bus::BusError& error) {
                (error.kind() == bus::BusError::Kind::application && error.code() == bus::BusErrorCode::unavailable ? busy
                                                                                                                   : failed)++;
            }
            ++done;
        }, asio::detached);
    }
    while (done.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return BurstOutcome{answered.load(), busy.load(), failed.load()};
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
        ran += budget.takeMemoryReturnDue();
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (ran == 0) std::printf("(no request ran)\n");
    return nanos / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    // --glibc-default leaves glibc's mmap threshold free to rise, for comparison (the trim still runs).
    const bool glibcDefault = argc > 1 && std::string(argv[1]) == "--glibc-default";
    const int requests = argc > 2 ? std::atoi(argv[2]) : 500;
    if (!glibcDefault) tamzil::platform::FreedMemory::mapLargeBlocksAlone();
    std::printf("budget bookkeeping per request: %.0f ns\n", budgetNanosPerRequest());
    try {
        tamzil::testing::NatsTestServer server;
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::vector<std::thread> ioThreads;
        for (int i = 0; i < 4; ++i) ioThreads.emplace_back([&io] { io.run(); });

        auto host = busConnection(io, server, hostDevice);
        auto rpc = bus::BusRpcServer::create(io.get_executor(), host);
        asio::co_spawn(io, rpc->registerFamily("fs", readHandler), asio::use_future).get();
        asio::co_spawn(io, rpc->start(), asio::use_future).get();
        auto phone = busConnection(io, server, "bench-phone");
        burst(io, phone, "stat", 20);  // both ends warm
        const double resting = statusMiB("VmRSS:");

        for (int round = 1; round <= 2; ++round) {
            const std::size_t returnsBefore = rpc->memoryReturns();
            const auto started = Clock::now();
            const BurstOutcome outcome = burst(io, phone, "read", requests);
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            // The sign that the burst is over on the host's side: its end handed memory back.
            while (rpc->memoryReturns() == returnsBefore)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const double after = statusMiB("VmRSS:");
            std::printf("burst %d: %d reads of %zu bytes at once: %d answered, %d UNAVAILABLE, %d failed in %.1f s; "
                        "resident %.1f MiB at rest, %.1f MiB at the peak, %.1f MiB after (%s)\n",
                        round, requests, readBytes, outcome.answered, outcome.busy, outcome.failed, seconds, resting,
                        statusMiB("VmHWM:"), after, after - resting <= allowedGrowthMiB ? "within 64 MiB" : "OVER 64 MiB");
        }
        std::fflush(stdout);
        asio::co_spawn(io, rpc->stop(), asio::use_future).get();
        asio::co_spawn(io, phone->stop(), asio::use_future).get();
        asio::co_spawn(io, host->stop(), asio::use_future).get();
        work.reset();
        io.stop();
        for (auto& thread : ioThreads) thread.join();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
