// What the agent relay benchmarks share: a host connection with the frames lane and the run engine, a pass-through
// driver, a counting sink, a frame counter on a plain subscriber and the spread of the rounds' figures.
#pragma once

#include "bench/BenchSupport.hpp"
#include "Platform/Power/IdleSleepInhibitor.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::bench {

namespace asio = boost::asio;

inline asio::awaitable<std::string> relayTokenOf(std::string token) { co_return token; }

// This program's own path, for the fake agents it runs as children of itself.
inline std::string selfExecutable() {
    char self[4096] = {};
    const auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) throw std::runtime_error("no path of the benchmark itself");
    return std::string(self, static_cast<std::size_t>(length));
}

// Hands every line on as an event; the done line ends the turn.
class PassThroughDriver final : public agents::AgentDriver {
public:
    static constexpr std::string_view doneLine = R"({"type":"done"})";

    PassThroughDriver(std::string executable, std::vector<std::string> arguments)
        : executable_(std::move(executable)), arguments_(std::move(arguments)) {}
    agents::AgentKind kind() const override { return v1::agent::AGENT_KIND_CODEX; }
    bool awaitsSidecarAck() const override { return false; }
    bool supportsSteer() const override { return false; }
    asio::awaitable<agents::AgentLaunchSpec> launchSpec(const agents::AgentTurnContext& context) override {
        agents::AgentLaunchSpec spec;
        spec.executable = executable_;
        spec.arguments = arguments_;
        spec.currentDirectory = context.cwd;
        co_return spec;
    }
    void start(const std::shared_ptr<agents::AgentRun>&, const agents::AgentTurnContext&) override {}
    void handleStdoutLine(std::string_view line, const std::shared_ptr<agents::AgentRun>& run) override {
        if (line == doneLine) {
            if (const auto engine = run->engine()) engine->finish(run, 0, "");
            return;
        }
        run->emitEvent(std::string(line));
    }
    std::optional<std::string> cancelPayload(const std::shared_ptr<agents::AgentRun>&) override { return std::nullopt; }
    void runDidFinish(const std::shared_ptr<agents::AgentRun>&) override {}

private:
    std::string executable_;
    std::vector<std::string> arguments_;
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

// The figures of both variants of each round, run in alternating order so machine noise hits them alike.
struct RoundPair {
    Measure measured;  // the variant under test
    Measure baseline;
};
template <typename Measured, typename Baseline>
std::vector<RoundPair> alternatingRounds(int rounds, Measured measured, Baseline baseline) {
    std::vector<RoundPair> pairs;
    for (int round = 0; round < rounds; ++round) {
        RoundPair pair;
        if (round % 2 == 0) {
            pair.measured = measured(round);
            pair.baseline = baseline(round);
        } else {
            pair.baseline = baseline(round);
            pair.measured = measured(round);
        }
        pairs.push_back(pair);
    }
    return pairs;
}

// The sums over the rounds, and per round the measured events/s (thousands) and both ratios.
struct RelayTotals {
    Measure measured;
    Measure baseline;
    std::vector<double> rates, rateRatios, cpuRatios;

    void add(const RoundPair& pair, int events) {
        measured.seconds += pair.measured.seconds;
        measured.cpu += pair.measured.cpu;
        baseline.seconds += pair.baseline.seconds;
        baseline.cpu += pair.baseline.cpu;
        rates.push_back(events / pair.measured.seconds / 1000);
        rateRatios.push_back(pair.baseline.seconds / pair.measured.seconds);
        cpuRatios.push_back(pair.measured.cpu / pair.baseline.cpu);
    }
};

// Minimum, median and maximum of the rounds' figures.
inline void printSpread(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("  %s per round: min %.2f, median %.2f, max %.2f\n", what, values.front(), values[values.size() / 2],
                values.back());
}

// A nats-server, the host's connection of user "bench" with the frames lane attached, and the run engine.
class AgentRelayHost {
    // First made, last gone: everything below runs on it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);

public:
    AgentRelayHost() {
        agents::useAgentStartPhaseLog(nullptr);
        for (int i = 0; i < 2; ++i) ioThreads_.emplace_back([this] { io_.run(); });
        bus::BusConnectionConfig config;
        config.url = server.url();
        config.name = "bench host";
        config.userId = "bench";
        config.deviceId = "mac-1";
        config.tokenProvider = [token = server.token()](bool) { return relayTokenOf(token); };
        connection_ = bus::BusConnection::create(io_.get_executor(), config);
        connection_->start();
        asio::co_spawn(io_, connection_->waitUntilConnected(bus::BusSeconds(10)), asio::use_future).get();
        lane.attach(connection_, "bench");
        agents::AgentRunServices services;
        services.mainExecutor = asio::make_strand(io_.get_executor());
        services.processExecutor = io_.get_executor();
        services.logger = std::shared_ptr<host::RemoteLogger>(&logger, [](host::RemoteLogger*) {});
        engine = agents::AgentRunEngine::make(std::move(services));
    }
    ~AgentRelayHost() {
        lane.detach();
        asio::co_spawn(io_, connection_->stop(), asio::use_future).get();
        work_.reset();
        io_.stop();
        for (auto& thread : ioThreads_) thread.join();
    }

    // Runs one turn of the driver whose events go to the phone's frames subject.
    void startTurn(const std::string& turnId, const std::shared_ptr<agents::AgentDriver>& driver) {
        auto sink = std::make_shared<agents::NatsAgentEventSink>(v1::agent::AGENT_KIND_CODEX, turnId, "bench", std::nullopt,
                                                                 agents::NatsAgentEventSink::Dependencies{lane, liveTurns, sleepAssertion});
        startTurn(turnId, driver, std::move(sink));
    }
    void startTurn(const std::string& turnId, const std::shared_ptr<agents::AgentDriver>& driver,
                   std::shared_ptr<agents::AgentEventSink> sink) {
        v1::agent::AgentTurnStart start;
        start.mutable_workspace()->set_cwd(folder.path().string());
        start.set_prompt("go");
        asio::co_spawn(engine->services().mainExecutor, engine->start(turnId, start, std::move(sink), driver), asio::use_future).get();
    }

    tamzil::testing::NatsTestServer server;
    tamzil::testing::TemporaryDirectory folder;
    std::shared_ptr<platform::CapturingSystemLog> log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{log};
    agents::LiveTurns liveTurns;
    host::SleepAssertion sleepAssertion{std::make_unique<platform::RecordingIdleInhibitor>(), logger, {}};
    agents::AgentFramesLane lane{logger};
    std::shared_ptr<agents::AgentRunEngine> engine;

private:
    std::vector<std::thread> ioThreads_;
    std::shared_ptr<bus::BusConnection> connection_;
};

}  // namespace tamzil::bench
