// Agent output through the run engine and the frames lane against a bare libnats publisher of the same payloads.
#include "bench/BenchSupport.hpp"
#include "Platform/Power/IdleSleepInhibitor.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/LiveTurns.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Turns/AgentFramesLane.hpp"
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <nats/nats.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tamzil;
using Clock = std::chrono::steady_clock;

constexpr std::size_t lineBytes = 1024;

using tamzil::bench::check;
using tamzil::bench::cpuSeconds;

// One JSON line of exactly lineBytes bytes, its line feed included.
std::string eventLine(int index) {
    std::string line = R"({"type":"text","n":)" + std::to_string(index) + R"(,"pad":")";
    line.append(lineBytes - line.size() - 3, 'x');
    line += "\"}\n";
    return line;
}

// The fake agent: the lines on standard output as fast as the pipe takes them, then the turn's end.
int runFakeAgent(int lines) {
    std::string block;
    for (int index = 0; index < lines; ++index) {
        block += eventLine(index);
        if (block.size() >= 64 * 1024 || index + 1 == lines) {
            if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size()) return 1;
            block.clear();
        }
    }
    std::fputs("{\"type\":\"done\"}\n", stdout);
    std::fflush(stdout);
    return 0;
}


asio::awaitable<std::string> tokenOf(std::string token) { co_return token; }

// Hands every line on as an event; the done line ends the turn.
class PassThroughDriver final : public agents::AgentDriver {
public:
    PassThroughDriver(std::string executable, int lines) : executable_(std::move(executable)), lines_(lines) {}
    agents::AgentKind kind() const override { return v1::agent::AGENT_KIND_CODEX; }
    bool awaitsSidecarAck() const override { return false; }
    bool supportsSteer() const override { return false; }
    asio::awaitable<agents::AgentLaunchSpec> launchSpec(const agents::AgentTurnContext& context) override {
        agents::AgentLaunchSpec spec;
        spec.executable = executable_;
        spec.arguments = {"--fake-agent", std::to_string(lines_)};
        spec.currentDirectory = context.cwd;
        co_return spec;
    }
    void start(const std::shared_ptr<agents::AgentRun>&, const agents::AgentTurnContext&) override {}
    void handleStdoutLine(std::string_view line, const std::shared_ptr<agents::AgentRun>& run) override {
        if (line == R"({"type":"done"})") {
            if (const auto engine = run->engine()) engine->finish(run, 0, "");
            return;
        }
        run->emitEvent(std::string(line));
    }
    std::optional<std::string> cancelPayload(const std::shared_ptr<agents::AgentRun>&) override { return std::nullopt; }
    void runDidFinish(const std::shared_ptr<agents::AgentRun>&) override {}

private:
    std::string executable_;
    int lines_;
};

// The engine's own share: events counted where the frames lane would take them.
class CountingSink final : public agents::AgentEventSink {
public:
    void emit(const std::string&, std::string) override { ++events_; }
    void done(const std::string&, std::int32_t, const std::string&, const std::string&) override {
        std::lock_guard guard(mutex_);
        finished_ = true;
        ended_.notify_all();
    }
    bool waitForDone(std::chrono::seconds deadline) {
        std::unique_lock guard(mutex_);
        return ended_.wait_for(guard, deadline, [&] { return finished_; });
    }

private:
    std::atomic<long> events_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
};

// Counts the frames that reach a plain subscriber.
class FrameCounter {
public:
    FrameCounter(const tamzil::testing::NatsTestServer& server, const char* subject) {
        natsOptions* options = nullptr;
        check(natsOptions_Create(&options), "options");
        natsOptions_SetURL(options, server.url().c_str());
        natsOptions_SetToken(options, server.token().c_str());
        check(natsConnection_Connect(&connection_, options), "subscriber connect");
        natsOptions_Destroy(options);
        check(natsConnection_Subscribe(&subscription_, connection_, subject, received, this), "subscribe");
        natsSubscription_SetPendingLimits(subscription_, -1, -1);
        check(natsConnection_Flush(connection_), "flush");
    }
    ~FrameCounter() {
        natsSubscription_Destroy(subscription_);
        natsConnection_Destroy(connection_);
    }

    void reset() { count_ = 0; }
    bool waitFor(long target, std::chrono::seconds deadline) {
        std::unique_lock guard(mutex_);
        return arrived_.wait_for(guard, deadline, [&] { return count_.load() >= target; });
    }

private:
    static void received(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
        auto* self = static_cast<FrameCounter*>(closure);
        natsMsg_Destroy(message);
        ++self->count_;
        std::lock_guard guard(self->mutex_);
        self->arrived_.notify_all();
    }

    natsConnection* connection_ = nullptr;
    natsSubscription* subscription_ = nullptr;
    std::atomic<long> count_{0};
    std::mutex mutex_;
    std::condition_variable arrived_;
};

struct Measure {
    double seconds = 0;
    double cpu = 0;
};

// Minimum, median and maximum of the rounds' figures.
void printSpread(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("  %s per round: min %.2f, median %.2f, max %.2f\n", what, values.front(), values[values.size() / 2],
                values.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--fake-agent") == 0) return runFakeAgent(std::stoi(argv[2]));
    const int lines = argc > 1 ? std::stoi(argv[1]) : 100'000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 4;
    agents::useAgentStartPhaseLog(nullptr);

    tamzil::testing::NatsTestServer server;
    tamzil::testing::TemporaryDirectory folder;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> ioThreads;
    for (int i = 0; i < 2; ++i) ioThreads.emplace_back([&io] { io.run(); });

    auto log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger(log);
    agents::LiveTurns liveTurns;
    host::SleepAssertion sleepAssertion(std::make_unique<platform::RecordingIdleInhibitor>(), logger, {});
    agents::AgentFramesLane lane(logger);

    bus::BusConnectionConfig config;
    config.url = server.url();
    config.name = "bench host";
    config.userId = "bench";
    config.deviceId = "mac-1";
    config.tokenProvider = [token = server.token()](bool) { return tokenOf(token); };
    auto connection = bus::BusConnection::create(io.get_executor(), config);
    connection->start();
    asio::co_spawn(io, connection->waitUntilConnected(bus::BusSeconds(10)), asio::use_future).get();
    lane.attach(connection, "bench");

    agents::AgentRunServices services;
    services.mainExecutor = asio::make_strand(io.get_executor());
    services.processExecutor = io.get_executor();
    services.logger = std::shared_ptr<host::RemoteLogger>(&logger, [](host::RemoteLogger*) {});
    auto engine = agents::AgentRunEngine::make(std::move(services));
    char self[4096] = {};
    const auto selfLength = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0) throw std::runtime_error("no path of the benchmark itself");
    auto driver = std::make_shared<PassThroughDriver>(std::string(self, static_cast<std::size_t>(selfLength)), lines);

    FrameCounter hostFrames(server, "agent.frames.bench.>");
    FrameCounter bareFrames(server, "bare.frames.>");
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "options");
    natsOptions_SetURL(options, server.url().c_str());
    natsOptions_SetToken(options, server.token().c_str());
    natsConnection* publisher = nullptr;
    check(natsConnection_Connect(&publisher, options), "publisher connect");
    natsOptions_Destroy(options);
    std::vector<std::string> payloads;
    for (int index = 0; index < lines; ++index) {
        auto line = eventLine(index);
        line.pop_back();
        payloads.push_back(std::move(line));
    }

    const auto throughHost = [&](int round) {
        hostFrames.reset();
        const std::string turnId = "turn-" + std::to_string(round);
        v1::agent::AgentTurnStart start;
        start.mutable_workspace()->set_cwd(folder.path().string());
        start.set_prompt("go");
        auto sink = std::make_shared<agents::NatsAgentEventSink>(v1::agent::AGENT_KIND_CODEX, turnId, "bench", std::nullopt,
                                                                 agents::NatsAgentEventSink::Dependencies{lane, liveTurns, sleepAssertion});
        const double cpu = cpuSeconds();
        const auto began = Clock::now();
        asio::co_spawn(engine->services().mainExecutor, engine->start(turnId, start, sink, driver), asio::use_future).get();
        if (!hostFrames.waitFor(lines + 1, std::chrono::seconds(120))) throw std::runtime_error("host frames missing");
        return Measure{std::chrono::duration<double>(Clock::now() - began).count(), cpuSeconds() - cpu};
    };
    const auto engineOnly = [&](int round) {
        v1::agent::AgentTurnStart start;
        start.mutable_workspace()->set_cwd(folder.path().string());
        start.set_prompt("go");
        auto sink = std::make_shared<CountingSink>();
        const double cpu = cpuSeconds();
        const auto began = Clock::now();
        asio::co_spawn(engine->services().mainExecutor, engine->start("engine-" + std::to_string(round), start, sink, driver),
                       asio::use_future)
            .get();
        if (!sink->waitForDone(std::chrono::seconds(120))) throw std::runtime_error("engine turn did not end");
        return Measure{std::chrono::duration<double>(Clock::now() - began).count(), cpuSeconds() - cpu};
    };
    const auto bare = [&](int round) {
        bareFrames.reset();
        const std::string subject = "bare.frames.bench.turn-" + std::to_string(round);
        const double cpu = cpuSeconds();
        const auto began = Clock::now();
        for (const auto& payload : payloads)
            check(natsConnection_Publish(publisher, subject.c_str(), payload.data(), static_cast<int>(payload.size())), "publish");
        check(natsConnection_Flush(publisher), "flush");
        if (!bareFrames.waitFor(lines, std::chrono::seconds(120))) throw std::runtime_error("bare frames missing");
        return Measure{std::chrono::duration<double>(Clock::now() - began).count(), cpuSeconds() - cpu};
    };

    throughHost(-1);
    bare(-1);
    Measure host, floor, alone;
    std::vector<double> hostRates, rateRatios, cpuRatios;
    for (int round = 0; round < rounds; ++round) {
        const auto engineRun = engineOnly(round);
        alone.seconds += engineRun.seconds;
        alone.cpu += engineRun.cpu;
        const auto first = round % 2 == 0 ? throughHost(round) : bare(round);
        const auto second = round % 2 == 0 ? bare(round) : throughHost(round);
        const auto& hostRun = round % 2 == 0 ? first : second;
        const auto& bareRun = round % 2 == 0 ? second : first;
        host.seconds += hostRun.seconds;
        host.cpu += hostRun.cpu;
        floor.seconds += bareRun.seconds;
        floor.cpu += bareRun.cpu;
        hostRates.push_back(lines / hostRun.seconds / 1000);
        rateRatios.push_back(bareRun.seconds / hostRun.seconds);
        cpuRatios.push_back(hostRun.cpu / bareRun.cpu);
    }
    const double events = static_cast<double>(lines) * rounds;
    const double hostRate = events / host.seconds, bareRate = events / floor.seconds;
    const double hostCpu = host.cpu / events * 1e6, bareCpu = floor.cpu / events * 1e6;
    std::printf("%d JSON lines of %zu bytes per turn, %d rounds, variants alternating\n", lines, lineBytes, rounds);
    std::printf("engine + driver + sink + frames lane: %.0f events/s, %.2f us CPU/event (host process)\n", hostRate, hostCpu);
    std::printf("bare libnats publisher (the floor):   %.0f events/s, %.2f us CPU/event\n", bareRate, bareCpu);
    std::printf("engine + driver alone (counting sink): %.0f events/s, %.2f us CPU/event\n", events / alone.seconds,
                alone.cpu / events * 1e6);
    std::printf("ratio host/floor: events/s %.2f (aim: at least 0.50), CPU/event %.2fx\n", hostRate / bareRate, hostCpu / bareCpu);
    printSpread("host events/s (thousands)", hostRates);
    printSpread("ratio host/floor events/s", rateRatios);
    printSpread("ratio host/floor CPU/event", cpuRatios);

    natsConnection_Destroy(publisher);
    lane.detach();
    asio::co_spawn(io, connection->stop(), asio::use_future).get();
    work.reset();
    io.stop();
    for (auto& thread : ioThreads) thread.join();
    return 0;
}
