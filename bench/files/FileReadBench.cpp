// fs.read through the host over the bus against a bare NATS request of the same bytes, at 4 KiB, 1 MiB and 6 MiB.
#include "Platform/Memory/FreedMemoryWatch.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "bench/BenchSupport.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "bench/support/HostBusBench.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tamzil;
using Clock = std::chrono::steady_clock;

// The bus path alone: the same reply bytes without the file service, to tell the two costs apart.
asio::awaitable<bus::BusRpcReply> serveFixed(const std::string* bytes, std::string, std::string, bus::BusRequestContext) {
    co_return bus::BusRpcReply{*bytes, {}};
}

// One file the benchmark reads, the request for it and the reply the host gives.
struct Sample {
    std::string name;
    std::string payload;
    std::string replyBytes;
    int perBlock = 0;
    std::chrono::microseconds pace{0};
    std::vector<double> ratios;
    std::vector<double> busRatios;
    // The same fs.read ratio with the host's FreedMemoryWatch running, and that over the one without.
    std::vector<double> watchedRatios;
    std::vector<double> settingsRatios;
};

asio::awaitable<void> startHost(std::shared_ptr<bus::BusConnection> connection, std::shared_ptr<bus::BusRpcServer> rpc,
                                const host::BusMethodTable* table, const std::vector<Sample>* samples) {
    co_await connection->waitUntilConnected();
    bus::BusRpcHandler family = [table](std::string method, std::string payload, bus::BusRequestContext context) {
        return bench::serveFromTable(table, "fs", std::move(method), std::move(payload), std::move(context));
    };
    co_await rpc->registerFamily("fs", std::move(family));
    // The fixed family answers "<index>" with that sample's reply bytes.
    bus::BusRpcHandler fixed = [samples](std::string method, std::string payload, bus::BusRequestContext context) {
        const std::string* bytes = &(*samples)[std::stoul(method)].replyBytes;
        return serveFixed(bytes, std::move(method), std::move(payload), std::move(context));
    };
    co_await rpc->registerFamily("fixed", std::move(fixed));
    co_await rpc->start();
}

// A plain libnats connection that sends every message at once, as the host's own does:
// without it libnats' flusher thread adds its wake-up to every bare request.
natsConnection* connectSendingAtOnce(const testing::NatsTestServer& server) {
    natsOptions* options = nullptr;
    bench::check(natsOptions_Create(&options), "options");
    natsOptions_SetURL(options, server.url().c_str());
    natsOptions_SetToken(options, server.token().c_str());
    natsOptions_SetSendAsap(options, true);
    natsConnection* connection = nullptr;
    const natsStatus status = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    bench::check(status, "connect");
    return connection;
}

// The bare responder: answers "bench.bare.<index>" with that sample's reply bytes.
void answerBare(natsConnection* connection, natsSubscription*, natsMsg* message, void* closure) {
    const auto* samples = static_cast<const std::vector<Sample>*>(closure);
    const std::string subject = natsMsg_GetSubject(message);
    const std::string& bytes = (*samples)[std::stoul(subject.substr(subject.rfind('.') + 1))].replyBytes;
    natsConnection_Publish(connection, natsMsg_GetReply(message), bytes.data(), static_cast<int>(bytes.size()));
    natsMsg_Destroy(message);
}

double requestMicros(natsConnection* client, const std::string& subject, const std::string& payload,
                     std::size_t expected) {
    natsMsg* reply = nullptr;
    const auto start = Clock::now();
    bench::check(natsConnection_Request(&reply, client, subject.c_str(), payload.data(),
                                        static_cast<int>(payload.size()), 10000),
                 subject.c_str());
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(reply));
    const bool failed = natsMsg_GetDataLength(reply) == 0 && natsMsgHeader_Get(reply, "X-Error", nullptr) == NATS_OK;
    natsMsg_Destroy(reply);
    if (failed || size != expected) throw std::runtime_error("unexpected reply on " + subject);
    return took.count();
}

// Source-like ASCII lines up to the size; with `accented`, one line in 32 holds a few non-ASCII characters.
std::string fileText(std::size_t size, bool accented) {
    std::string content;
    for (int line = 0; content.size() < size; ++line) {
        content += "    const line" + std::to_string(line) + " = compute(value, " + std::to_string(line % 97) + ");";
        if (accented && line % 32 == 0) content += " // café, naïve — ✓ e\xcc\x81";
        content += '\n';
    }
    content.resize(size);
    while (!content.empty() && (static_cast<unsigned char>(content.back()) & 0xC0) == 0x80) content.pop_back();
    if (!content.empty() && static_cast<unsigned char>(content.back()) >= 0xC0) content.pop_back();
    return content;
}

struct Latencies {
    std::vector<double> host, bare, busOnly;
};

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

void printRow(const char* label, const std::vector<double>& values) {
    std::printf("    %-34s min %.2fx  median %.2fx  max %.2fx\n", label, *std::min_element(values.begin(), values.end()),
                median(values), *std::max_element(values.begin(), values.end()));
}


// fs.read of one file by `callers` threads at once, each `perCaller` requests (paced when one alone):
// p50 and p99 of a request and the process's CPU time a request (the client's included, the same both sides).
struct CallersFigures {
    double p50 = 0, p99 = 0, cpuMicrosPerCall = 0;
};

CallersFigures measureCallers(natsConnection* client, const std::string& subject, const Sample& sample, int callers,
                              int perCaller) {
    std::vector<std::vector<double>> took(static_cast<std::size_t>(callers));
    const double cpuBefore = bench::cpuSeconds();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            auto next = Clock::now();
            for (int n = 0; n < perCaller; ++n) {
                if (callers == 1) {
                    std::this_thread::sleep_until(next);
                    next += sample.pace;
                }
                took[static_cast<std::size_t>(c)].push_back(
                    requestMicros(client, subject, sample.payload, sample.replyBytes.size()));
            }
        });
    for (auto& thread : threads) thread.join();
    const double cpu = bench::cpuSeconds() - cpuBefore;
    std::vector<double> all;
    for (const auto& values : took) all.insert(all.end(), values.begin(), values.end());
    return {bench::percentile(all, 0.5), bench::percentile(all, 0.99), cpu * 1e6 / static_cast<double>(all.size())};
}
}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 7;
    // The host's own process settings in every variant (its allocator setting too, unless the run
    // is asked for glibc's defaults, bench::glibcDefaultsAsked); the "host settings" blocks also run
    // its FreedMemoryWatch, checking every 50 ms where the host checks every 2 s (its rule scaled
    // to that), so what it costs shows forty times over.
    const bool glibcDefaults = bench::glibcDefaultsAsked();
    app::HostRun::applyProcessSettings(glibcDefaults ? app::HostRun::Allocator::glibcDefaults : app::HostRun::Allocator::host);
    std::printf("allocator: %s\n", glibcDefaults ? "glibc's defaults" : "the host's (two heaps, fixed limits)");
    constexpr std::chrono::milliseconds watchEvery{50};
    tamzil::testing::NatsTestServer server;
    tamzil::testing::TemporaryDirectory folder;
    const auto root = folder.path() / "work";
    std::filesystem::create_directories(root);

    // The host: its io_context on two threads, the file service on its own pool.
    bench::BenchHost benchHost(server);
    auto& io = benchHost.io;
    auto& blocking = benchHost.blocking;
    auto log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger(log);
    auto mirror = std::make_shared<files::FileMirror>(folder.path() / ".tamzil" / "files.db");
    auto service = files::FileService::create({mirror, nullptr, &logger, nullptr, folder.path().string()});
    const host::BusMethodTable* table = &service->methodTable();
    const auto watch = platform::FreedMemoryWatch::create(blocking, platform::FreedMemoryWatch::glibcProbe(),
                                                          platform::MemoryReturnRule::hostSettingsEvery(watchEvery));

    // The largest file whose reply still fits the bus's reply limit of 6 MiB.
    const std::size_t sixMiB = 6 * 1024 * 1024 - 1024;
    struct Shape {
        const char* name;
        std::size_t size;
        bool accented;
        int perBlock;
        int paceMicros;
    };
    const Shape shapes[] = {{"4 KiB", 4096, false, 200, 1000},
                            {"1 MiB", 1024 * 1024, false, 30, 0},
                            {"1 MiB, some non-ASCII lines", 1024 * 1024, true, 30, 0},
                            {"6 MiB", sixMiB, false, 10, 0}};
    // TAMZIL_BENCH_4K=1 keeps only the 4 KiB file (for profiling its path).
    const std::size_t shapeCount = std::getenv("TAMZIL_BENCH_4K") != nullptr ? 1 : std::size(shapes);
    std::vector<Sample> samples;
    for (std::size_t s = 0; s < shapeCount; ++s) {
        const Shape& shape = shapes[s];
        const std::string file = "file" + std::to_string(samples.size()) + ".txt";
        std::ofstream(root / file, std::ios::binary) << fileText(shape.size, shape.accented);
        v1::fs::ReadRequest request;
        request.mutable_workspace()->set_cwd(root.string());
        request.set_path(file);
        Sample sample;
        sample.name = shape.name;
        sample.payload = request.SerializeAsString();
        sample.replyBytes = service->read(request).SerializeAsString();
        sample.perBlock = shape.perBlock;
        sample.pace = std::chrono::microseconds(shape.paceMicros);
        samples.push_back(std::move(sample));
    }
    // The service keeps the hash and measures of a large file only once it has stopped changing
    // for a while; the rounds measure repeat reads of such files, and a first read is timed apart.
    std::this_thread::sleep_for(files::FileReadFactsCache::settleTime + std::chrono::milliseconds(100));
    asio::co_spawn(io, startHost(benchHost.connection, benchHost.rpc, table, &samples), asio::use_future).get();

    natsConnection* responder = connectSendingAtOnce(server);
    natsSubscription* bareSubscription = nullptr;
    bench::check(natsConnection_Subscribe(&bareSubscription, responder, "bench.bare.*", answerBare, &samples),
                 "subscribe");
    bench::check(natsConnection_Flush(responder), "flush");
    natsConnection* client = connectSendingAtOnce(server);

    const auto hostSubject = [](std::size_t) { return std::string("rpc.user-1.mac-1.fs.read"); };
    const auto bareSubject = [](std::size_t i) { return "bench.bare." + std::to_string(i); };
    const auto fixedSubject = [](std::size_t i) { return "rpc.user-1.mac-1.fixed." + std::to_string(i); };
    // Warm up until the host's subscription answers, then every path a little.
    for (int attempt = 0;; ++attempt) {
        try {
            requestMicros(client, hostSubject(0), samples[0].payload, samples[0].replyBytes.size());
            break;
        } catch (const std::exception&) {
            if (attempt > 100) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    for (std::size_t i = 0; i < samples.size(); ++i)
        for (int n = 0; n < 20; ++n) {
            requestMicros(client, hostSubject(i), samples[i].payload, samples[i].replyBytes.size());
            requestMicros(client, bareSubject(i), samples[i].payload, samples[i].replyBytes.size());
            requestMicros(client, fixedSubject(i), samples[i].payload, samples[i].replyBytes.size());
        }

    // The service alone, in this thread: what the bus path adds is the rest. A new service has
    // kept nothing, as at a file's first read.
    std::vector<double> serviceAlone(samples.size());
    std::vector<double> serviceFirstRead(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        v1::fs::ReadRequest request;
        request.ParseFromString(samples[i].payload);
        std::vector<double> took;
        for (int n = 0; n < std::max(20, 2000 / samples[i].perBlock); ++n) {
            const auto start = Clock::now();
            const auto reply = service->read(request);
            took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        serviceAlone[i] = median(took);
        took.clear();
        for (int n = 0; n < std::max(10, 200 / samples[i].perBlock); ++n) {
            auto fresh = files::FileService::create({mirror, nullptr, &logger, nullptr, folder.path().string()});
            const auto start = Clock::now();
            const auto reply = fresh->read(request);
            took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        serviceFirstRead[i] = median(took);
    }

    // TAMZIL_BENCH_CALLERS=1: the 4 KiB read alone, one caller paced and 32 callers at once, per round.
    if (std::getenv("TAMZIL_BENCH_CALLERS") != nullptr) {
        for (int round = 0; round < rounds; ++round)
            for (const int callers : {1, 32}) {
                const CallersFigures figures = measureCallers(client, hostSubject(0), samples[0], callers, callers == 1 ? 1000 : 125);
                std::printf("callers %2d: fs.read p50 %8.1f us  p99 %8.1f us  cpu %7.1f us a call\n", callers, figures.p50,
                            figures.p99, figures.cpuMicrosPerCall);
            }
        natsSubscription_Destroy(bareSubscription);
        natsConnection_Destroy(client);
        natsConnection_Destroy(responder);
        benchHost.stop();
        return 0;
    }

    // One block of a size: the three variants taking turns request by request.
    const auto runBlock = [&](std::size_t i, int round) {
        const Sample& sample = samples[i];
        Latencies block;
        auto next = Clock::now();
        for (int n = 0; n < 3 * sample.perBlock; ++n) {
            if (sample.pace.count() > 0) {
                std::this_thread::sleep_until(next);
                next += sample.pace;
            }
            const std::size_t expected = sample.replyBytes.size();
            const int variant = (n + round) % 3;
            if (variant == 0) block.host.push_back(requestMicros(client, hostSubject(i), sample.payload, expected));
            else if (variant == 1) block.bare.push_back(requestMicros(client, bareSubject(i), sample.payload, expected));
            else block.busOnly.push_back(requestMicros(client, fixedSubject(i), sample.payload, expected));
        }
        return block;
    };
    const auto append = [](std::vector<double>& into, const std::vector<double>& values) {
        into.insert(into.end(), values.begin(), values.end());
    };
    // Each round: every size in blocks, once with the host's watch running and once without, in turns.
    std::vector<Latencies> all(samples.size());
    std::vector<Latencies> allWatched(samples.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            auto& sample = samples[i];
            for (int half = 0; half < 2; ++half) {
                const bool watched = (half + round) % 2 == 0;
                if (watched) watch->start(watchEvery);
                const Latencies block = runBlock(i, round);
                if (watched) {
                    watch->stop();
                    sample.watchedRatios.push_back(median(block.host) / median(block.bare));
                    append(allWatched[i].host, block.host);
                    continue;
                }
                sample.ratios.push_back(median(block.host) / median(block.bare));
                sample.busRatios.push_back(median(block.busOnly) / median(block.bare));
                append(all[i].host, block.host);
                append(all[i].bare, block.bare);
                append(all[i].busOnly, block.busOnly);
            }
            sample.settingsRatios.push_back(sample.watchedRatios.back() / sample.ratios.back());
        }
    }

    std::printf("fs.read through the host against a bare NATS request of the same bytes (both ends send at once),\n"
                "%d rounds; ratios are p50 over p50 per round. Aim: fs.read within 1.3x of the bare request.\n",
                rounds);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& sample = samples[i];
        const auto& times = all[i];
        std::printf("%s (reply %zu bytes, %zu requests per variant)\n", sample.name.c_str(), sample.replyBytes.size(),
                    times.host.size());
        std::printf("    fs.read through the host      p50 %9.1f us  p99 %9.1f us\n", median(times.host),
                    bench::percentile(times.host, 0.99));
        std::printf("    bare NATS request, same bytes p50 %9.1f us  p99 %9.1f us\n", median(times.bare),
                    bench::percentile(times.bare, 0.99));
        std::printf("    host bus path, fixed reply    p50 %9.1f us  p99 %9.1f us\n", median(times.busOnly),
                    bench::percentile(times.busOnly, 0.99));
        std::printf("    the file service alone        p50 %9.1f us\n", serviceAlone[i]);
        std::printf("    the service, a file's first read p50 %6.1f us\n", serviceFirstRead[i]);
        std::printf("    fs.read, host settings        p50 %9.1f us  p99 %9.1f us\n", median(allWatched[i].host),
                    bench::percentile(allWatched[i].host, 0.99));
        printRow("ratio fs.read / bare:", sample.ratios);
        printRow("ratio fs.read / bare, host settings:", sample.watchedRatios);
        printRow("ratio host settings / defaults:", sample.settingsRatios);
        printRow("ratio fixed reply / bare:", sample.busRatios);
    }
    std::printf("trims by the watch while it ran: %zu\n", watch->returns());

    natsSubscription_Destroy(bareSubscription);
    natsConnection_Destroy(client);
    natsConnection_Destroy(responder);
    benchHost.stop();
    return 0;
}
