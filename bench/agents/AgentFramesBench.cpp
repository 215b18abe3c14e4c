// Agent output through the run engine and the frames lane against a bare libnats publisher of the same payloads.
#include "bench/agents/AgentRelayBench.hpp"

#include <cstring>

namespace {

namespace asio = boost::asio;
using namespace tamzil;
using Clock = std::chrono::steady_clock;

constexpr std::size_t lineBytes = 1024;

using namespace tamzil::bench;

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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--fake-agent") == 0) return runFakeAgent(std::stoi(argv[2]));
    const int lines = argc > 1 ? std::stoi(argv[1]) : 100'000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 4;
    AgentRelayHost relay;
    auto& server = relay.server;
    auto driver = std::make_shared<PassThroughDriver>(selfExecutable(), std::vector<std::string>{"--fake-agent", std::to_string(lines)});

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
        const double cpu = cpuSeconds();
        const auto began = Clock::now();
        relay.startTurn("turn-" + std::to_string(round), driver);
        if (!hostFrames.waitFor(lines + 1, std::chrono::seconds(120))) throw std::runtime_error("host frames missing");
        return Measure{std::chrono::duration<double>(Clock::now() - began).count(), cpuSeconds() - cpu};
    };
    const auto engineOnly = [&](int round) {
        auto sink = std::make_shared<CountingSink>();
        const double cpu = cpuSeconds();
        const auto began = Clock::now();
        relay.startTurn("engine-" + std::to_string(round), driver, sink);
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
    Measure alone;
    const auto engineThenHost = [&](int round) {
        const auto engineRun = engineOnly(round);
        alone.seconds += engineRun.seconds;
        alone.cpu += engineRun.cpu;
        return throughHost(round);
    };
    RelayTotals totals;
    for (const auto& pair : alternatingRounds(rounds, engineThenHost, bare)) totals.add(pair, lines);
    const Measure& host = totals.measured;
    const Measure& floor = totals.baseline;
    const double events = static_cast<double>(lines) * rounds;
    const double hostRate = events / host.seconds, bareRate = events / floor.seconds;
    const double hostCpu = host.cpu / events * 1e6, bareCpu = floor.cpu / events * 1e6;
    std::printf("%d JSON lines of %zu bytes per turn, %d rounds, variants alternating\n", lines, lineBytes, rounds);
    std::printf("engine + driver + sink + frames lane: %.0f events/s, %.2f us CPU/event (host process)\n", hostRate, hostCpu);
    std::printf("bare libnats publisher (the floor):   %.0f events/s, %.2f us CPU/event\n", bareRate, bareCpu);
    std::printf("engine + driver alone (counting sink): %.0f events/s, %.2f us CPU/event\n", events / alone.seconds,
                alone.cpu / events * 1e6);
    std::printf("ratio host/floor: events/s %.2f (aim: at least 0.50), CPU/event %.2fx\n", hostRate / bareRate, hostCpu / bareCpu);
    printSpread("host events/s (thousands)", totals.rates);
    printSpread("ratio host/floor events/s", totals.rateRatios);
    printSpread("ratio host/floor CPU/event", totals.cpuRatios);

    natsConnection_Destroy(publisher);
    return 0;
}
