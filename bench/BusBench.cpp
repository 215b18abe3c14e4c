// Request/reply over the bus against bare libnats, in one process against one nats-server, variants alternating in blocks.

#include "bench/support/HostBusBench.hpp"
#include "bench/BenchSupport.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusRpcClient.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "tests/support/NatsTestServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <nats/nats.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bus = tamzil::bus;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr const char* userId = "bench";
constexpr const char* busHost = "bus-host";
constexpr const char* bareHost = "bare-host";
constexpr const char* method = "echo.ping";
constexpr int requestTimeoutMs = 10000;

using tamzil::bench::check;
using tamzil::bench::cpuSeconds;

double residentMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::string rpcSubject(const char* device) { return std::string("rpc.") + userId + "." + device + "." + method; }

// A plain libnats connection that sends every message at once.
class BareConnection {
public:
    BareConnection(const std::string& url, const std::string& token) {
        natsOptions* options = nullptr;
        check(natsOptions_Create(&options), "options");
        natsOptions_SetURL(options, url.c_str());
        natsOptions_SetToken(options, token.c_str());
        natsOptions_SetSendAsap(options, true);
        const natsStatus status = natsConnection_Connect(&connection_, options);
        natsOptions_Destroy(options);
        check(status, "bare connect");
    }
    ~BareConnection() {
        natsConnection_Close(connection_);
        natsConnection_Destroy(connection_);
    }
    BareConnection(const BareConnection&) = delete;
    BareConnection& operator=(const BareConnection&) = delete;
    natsConnection* get() const { return connection_; }

private:
    natsConnection* connection_ = nullptr;
};

// Answers every request with its own payload from the delivery thread.
class BareEchoServer {
public:
    BareEchoServer(const std::string& url, const std::string& token, const std::string& subject) : connection_(url, token) {
        check(natsConnection_Subscribe(&subscription_, connection_.get(), subject.c_str(), echo, nullptr), "bare subscribe");
        natsSubscription_SetPendingLimits(subscription_, -1, -1);
        check(natsConnection_Flush(connection_.get()), "bare flush");
    }
    ~BareEchoServer() {
        natsSubscription_Unsubscribe(subscription_);
        natsSubscription_Destroy(subscription_);
    }

private:
    static void echo(natsConnection* connection, natsSubscription*, natsMsg* message, void*) {
        if (const char* reply = natsMsg_GetReply(message))
            natsConnection_Publish(connection, reply, natsMsg_GetData(message), natsMsg_GetDataLength(message));
        natsMsg_Destroy(message);
    }

    BareConnection connection_;
    natsSubscription* subscription_ = nullptr;
};

// What one block of requests gives.
struct Block {
    std::vector<double> latencies;  // microseconds
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

// The same block of requests through either client.
class Requester {
public:
    virtual ~Requester() = default;
    virtual Block run(const std::string& payload, int count, int concurrency) = 0;
};

// Bare libnats: one blocking natsConnection_Request per caller thread.
class BareRequester : public Requester {
public:
    BareRequester(const BareConnection& connection, std::string subject) : connection_(connection), subject_(std::move(subject)) {}

    Block run(const std::string& payload, int count, int concurrency) override {
        std::vector<std::vector<double>> perCaller(static_cast<std::size_t>(concurrency));
        const auto caller = [&](std::vector<double>& latencies, int requests) {
            latencies.reserve(static_cast<std::size_t>(requests));
            for (int i = 0; i < requests; ++i) {
                const auto start = Clock::now();
                natsMsg* reply = nullptr;
                check(natsConnection_Request(&reply, connection_.get(), subject_.c_str(), payload.data(),
                                             static_cast<int>(payload.size()), requestTimeoutMs),
                      "bare request");
                latencies.push_back(Micros(Clock::now() - start).count());
                natsMsg_Destroy(reply);
            }
        };
        const double cpuBefore = cpuSeconds();
        const auto start = Clock::now();
        if (concurrency == 1) {
            caller(perCaller[0], count);
        } else {
            std::vector<std::thread> threads;
            for (auto& latencies : perCaller) threads.emplace_back(caller, std::ref(latencies), count / concurrency);
            for (auto& thread : threads) thread.join();
        }
        return finish(perCaller, start, cpuBefore);
    }

    static Block finish(std::vector<std::vector<double>>& perCaller, Clock::time_point start, double cpuBefore) {
        Block block;
        block.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        block.cpuSeconds = cpuSeconds() - cpuBefore;
        for (auto& latencies : perCaller) block.latencies.insert(block.latencies.end(), latencies.begin(), latencies.end());
        return block;
    }

private:
    const BareConnection& connection_;
    std::string subject_;
};

// The project's BusRpcClient.call, from coroutines on the io_context.
class BusRequester : public Requester {
public:
    BusRequester(asio::io_context& io, bus::BusRpcClient client, std::string device)
        : io_(io), client_(std::move(client)), device_(std::move(device)) {}

    Block run(const std::string& payload, int count, int concurrency) override {
        std::vector<std::vector<double>> perCaller(static_cast<std::size_t>(concurrency));
        auto remaining = std::make_shared<std::atomic<int>>(concurrency);
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        const double cpuBefore = cpuSeconds();
        const auto start = Clock::now();
        for (auto& latencies : perCaller)
            asio::co_spawn(io_, caller(client_, device_, payload, count / concurrency, &latencies), [remaining, done](std::exception_ptr error) {
                if (error) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& failure) {
                        std::fprintf(stderr, "bus request failed: %s\n", failure.what());
                        std::abort();
                    }
                }
                if (--*remaining == 0) done->set_value();
            });
        finished.wait();
        return BareRequester::finish(perCaller, start, cpuBefore);
    }

private:
    static asio::awaitable<void> caller(bus::BusRpcClient client, std::string device, std::string payload, int requests,
                                        std::vector<double>* latencies) {
        latencies->reserve(static_cast<std::size_t>(requests));
        for (int i = 0; i < requests; ++i) {
            const auto start = Clock::now();
            const bus::BusMessage reply =
                co_await client.call(device, method, payload, std::nullopt, bus::BusSeconds(requestTimeoutMs / 1000.0));
            latencies->push_back(Micros(Clock::now() - start).count());
            if (reply.payload.size() != payload.size()) throw std::runtime_error("echo changed the payload");
        }
    }

    asio::io_context& io_;
    bus::BusRpcClient client_;
    std::string device_;
};

asio::awaitable<bus::BusRpcReply> echoHandler(std::string, std::string payload, bus::BusRequestContext) {
    co_return bus::BusRpcReply{std::move(payload), {}};
}

struct Variant {
    std::string name;
    Requester* requester;
    std::vector<double> latencies4k, latencies64k, latencies1m;
    double throughputRequests = 0, throughputSeconds = 0;
    double cpu4k = 0, requests4k = 0, cpuLoaded = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Runs every variant once per round, starting with a different one each round.
template <class Step>
void alternate(std::vector<Variant>& variants, int rounds, Step step) {
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < variants.size(); ++i) step(variants[(i + static_cast<std::size_t>(round)) % variants.size()]);
}

std::shared_ptr<bus::BusConnection> busConnection(asio::io_context& io, const tamzil::testing::NatsTestServer& server,
                                                  const std::string& device) {
    return tamzil::bench::connectBus(io, server, userId, device);
}

void waitIdle(asio::io_context& io, std::chrono::milliseconds length) {
    auto wait = [](asio::io_context& context, std::chrono::milliseconds ms) -> asio::awaitable<void> {
        asio::steady_timer timer(context, ms);
        co_await timer.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(io, wait(io, length), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
    // "idle" only measures the connected host at rest, for 20 seconds.
    const bool idleOnly = argc > 1 && std::string(argv[1]) == "idle";
    // A scale below 1 makes a quick run: fewer rounds, the same shape.
    const double scale = argc > 1 && !idleOnly ? std::max(0.05, std::atof(argv[1])) : 1.0;
    const auto rounds = [scale](int full) { return std::max(2, static_cast<int>(full * scale)); };
    // TAMZIL_BENCH_4K=1 runs only the 4 KiB blocks with one request outstanding, after a short rest.
    const bool only4k = std::getenv("TAMZIL_BENCH_4K") != nullptr;
    try {
        tamzil::testing::NatsTestServer server;
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::vector<std::thread> ioThreads;
        for (int i = 0; i < 2; ++i) ioThreads.emplace_back([&io] { io.run(); });
        const auto endLoop = [&] {
            work.reset();
            io.stop();
            for (auto& thread : ioThreads) thread.join();
        };

        // The host's shape at rest: one connection, the RPC server serving both lanes.
        auto hostConnection = busConnection(io, server, busHost);
        auto rpcServer = bus::BusRpcServer::create(io.get_executor(), hostConnection);
        asio::co_spawn(io, rpcServer->registerFamily("echo", echoHandler), asio::use_future).get();
        asio::co_spawn(io, rpcServer->start(), asio::use_future).get();
        waitIdle(io, std::chrono::milliseconds(only4k ? 200 : 2000));
        const double idleCpuBefore = cpuSeconds();
        const auto idleStart = Clock::now();
        const double idleSeconds = idleOnly ? 20 : only4k ? 0.2 : 10 * std::min(1.0, scale);
        waitIdle(io, std::chrono::milliseconds(static_cast<int>(idleSeconds * 1000)));
        const double idleShare = (cpuSeconds() - idleCpuBefore) / std::chrono::duration<double>(Clock::now() - idleStart).count();
        const double idleResident = residentMiB();
        if (idleOnly) {
            std::printf("idle connected host (bus connection and RPC server): %.1f MiB resident, %.3f%% of one core\n",
                        idleResident, idleShare * 100.0);
            std::fflush(stdout);
            // Ended like the full run, so the server's process and folder go with it.
            asio::co_spawn(io, rpcServer->stop(), asio::use_future).get();
            asio::co_spawn(io, hostConnection->stop(), asio::use_future).get();
            endLoop();
            return 0;
        }

        auto phoneConnection = busConnection(io, server, "bench-phone");
        const bus::BusRpcClient rpcClient(phoneConnection, bus::BusClientType::user);
        BareEchoServer bareServer(server.url(), server.token(), std::string("rpc.") + userId + "." + bareHost + ".>");
        BareConnection bareClient(server.url(), server.token());

        BareRequester bareToBare(bareClient, rpcSubject(bareHost));
        BusRequester busToBus(io, rpcClient, busHost);
        BusRequester busToBare(io, rpcClient, bareHost);
        BareRequester bareToBus(bareClient, rpcSubject(busHost));
        std::vector<Variant> variants;
        variants.push_back({"bare client -> bare server (floor)", &bareToBare, {}, {}, {}});
        variants.push_back({"bus client -> bus server", &busToBus, {}, {}, {}});
        variants.push_back({"bus client -> bare server", &busToBare, {}, {}, {}});
        variants.push_back({"bare client -> bus server", &bareToBus, {}, {}, {}});

        // TAMZIL_BENCH_ONLY=<index> keeps the floor and that one variant (for profiling).
        if (const char* only = std::getenv("TAMZIL_BENCH_ONLY")) {
            const auto keep = static_cast<std::size_t>(std::atoi(only));
            // TAMZIL_BENCH_ALONE=1 drops the floor as well, so a profile sees one path only.
            const bool alone = std::getenv("TAMZIL_BENCH_ALONE") != nullptr && keep < variants.size();
            std::vector<Variant> chosen{variants[alone ? keep : 0]};
            if (!alone && keep > 0 && keep < variants.size()) chosen.push_back(variants[keep]);
            variants = std::move(chosen);
        }
        const std::string payload4k(4096, 'a'), payload64k(64 * 1024, 'b'), payload1m(1024 * 1024, 'c');
        // Warm up every path once.
        for (auto& variant : variants) variant.requester->run(payload4k, 200, 1);

        // Small blocks, many rounds: a burst of load elsewhere on the machine hits every variant alike.
        alternate(variants, rounds(240), [&](Variant& variant) {
            Block block = variant.requester->run(payload4k, 50, 1);
            variant.latencies4k.insert(variant.latencies4k.end(), block.latencies.begin(), block.latencies.end());
            variant.cpu4k += block.cpuSeconds;
            variant.requests4k += static_cast<double>(block.latencies.size());
        });
        const int laterRounds = only4k ? 0 : 1;
        alternate(variants, laterRounds * rounds(100), [&](Variant& variant) {
            Block block = variant.requester->run(payload64k, 20, 1);
            variant.latencies64k.insert(variant.latencies64k.end(), block.latencies.begin(), block.latencies.end());
        });
        alternate(variants, laterRounds * rounds(40), [&](Variant& variant) {
            Block block = variant.requester->run(payload1m, 5, 1);
            variant.latencies1m.insert(variant.latencies1m.end(), block.latencies.begin(), block.latencies.end());
        });
        alternate(variants, laterRounds * rounds(40), [&](Variant& variant) {
            Block block = variant.requester->run(payload4k, 32 * 25, 32);
            variant.throughputRequests += static_cast<double>(block.latencies.size());
            variant.throughputSeconds += block.wallSeconds;
            variant.cpuLoaded += block.cpuSeconds;
        });

        std::printf("Bus request/reply against bare libnats (send-at-once), one process, one nats-server\n");
        std::printf("latencies in microseconds; cpu in microseconds of process CPU time per request\n\n");
        std::printf("%-36s %8s %8s %8s %9s %9s %10s %9s %9s\n", "variant", "p50 4K", "p90 4K", "p99 4K", "p50 64K",
                    "p50 1M", "req/s @32", "cpu 4K", "cpu @32");
        struct Figures {
            double p50, p90, p99, p50k64, p50m1, rate, cpu, cpuLoaded;
        };
        std::vector<Figures> figures;
        for (const auto& v : variants) {
            figures.push_back({percentile(v.latencies4k, 0.5), percentile(v.latencies4k, 0.9), percentile(v.latencies4k, 0.99),
                               percentile(v.latencies64k, 0.5), percentile(v.latencies1m, 0.5),
                               v.throughputRequests / v.throughputSeconds, v.cpu4k / v.requests4k * 1e6,
                               v.cpuLoaded / v.throughputRequests * 1e6});
            const auto& f = figures.back();
            std::printf("%-36s %8.1f %8.1f %8.1f %9.1f %9.1f %10.0f %9.1f %9.1f\n", v.name.c_str(), f.p50, f.p90, f.p99,
                        f.p50k64, f.p50m1, f.rate, f.cpu, f.cpuLoaded);
        }
        std::printf("\nratios to the floor\n");
        const Figures& floor = figures.front();
        for (std::size_t i = 1; i < variants.size(); ++i) {
            const auto& f = figures[i];
            std::printf("%-36s %8.2f %8.2f %8.2f %9.2f %9.2f %10.2f %9.2f %9.2f\n", variants[i].name.c_str(), f.p50 / floor.p50,
                        f.p90 / floor.p90, f.p99 / floor.p99, f.p50k64 / floor.p50k64, f.p50m1 / floor.p50m1,
                        f.rate / floor.rate, f.cpu / floor.cpu, f.cpuLoaded / floor.cpuLoaded);
        }
        std::printf("\nidle connected host (bus connection and RPC server): %.1f MiB resident, %.3f%% of one core\n",
                    idleResident, idleShare * 100.0);

        asio::co_spawn(io, rpcServer->stop(), asio::use_future).get();
        asio::co_spawn(io, phoneConnection->stop(), asio::use_future).get();
        asio::co_spawn(io, hostConnection->stop(), asio::use_future).get();
        endLoop();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "benchmark failed: %s\n", failure.what());
        return 1;
    }
    return 0;
}
