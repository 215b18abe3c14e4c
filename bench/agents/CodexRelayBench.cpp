// Codex app-server notifications through the Codex driver against the plain relay of the same lines.
#include "bench/agents/AgentRelayBench.hpp"
#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iostream>

namespace {

namespace asio = boost::asio;
using namespace tamzil;
using namespace tamzil::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t codexLineBytes = 4096;
constexpr int codexImageEvery = 10;

// One notification of exactly codexLineBytes bytes, its line feed included; every tenth an image as a data URL.
std::string codexNotificationLine(int index) {
    const bool image = index % codexImageEvery == codexImageEvery - 1;
    std::string line = image ? R"({"jsonrpc":"2.0","method":"item/completed","params":{"threadId":"bench-thread","turnId":"bench-turn","item":{"type":"imageView","id":"item-)" +
                                   std::to_string(index) + R"(","url":"data:image/png;base64,)"
                             : R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"bench-thread","turnId":"bench-turn","itemId":"item-)" +
                                   std::to_string(index) + R"(","delta":")";
    const std::string end = image ? "\"}}}\n" : "\"}}\n";
    line.append(codexLineBytes - line.size() - end.size(), image ? 'A' : 'x');
    return line + end;
}

// Writes the notifications in blocks as fast as the pipe takes them, then the last line.
bool writeCodexNotifications(int lines, const std::string& last) {
    std::string block;
    for (int index = 0; index < lines; ++index) {
        block += codexNotificationLine(index);
        if (block.size() >= 64 * 1024 || index + 1 == lines) {
            if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size()) return false;
            block.clear();
        }
    }
    std::fputs(last.c_str(), stdout);
    std::fflush(stdout);
    return true;
}

// The plain agent: the notifications, then the pass-through driver's done line.
int runPlainAgent(int lines) {
    return writeCodexNotifications(lines, std::string(PassThroughDriver::doneLine) + "\n") ? 0 : 1;
}

// A stand-in app-server: answers the handshake, then the notifications and the turn's completion.
int runFakeAppServer(int lines) {
    for (std::string text; std::getline(std::cin, text);) {
        const auto message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object() || !message.contains("id")) continue;
        const std::string method = message.value("method", "");
        nlohmann::json result = nlohmann::json::object();
        if (method == "thread/start") result = {{"thread", {{"id", "bench-thread"}}}};
        if (method == "turn/start") result = {{"turn", {{"id", "bench-turn"}}}};
        std::cout << nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() << '\n' << std::flush;
        if (method == "turn/start" &&
            !writeCodexNotifications(lines, R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":"bench-turn","status":"completed"}}})"
                                            "\n"))
            return 1;
    }
    return 0;
}

// A home whose ~/.local/bin/codex is this program as the fake app-server.
void installFakeCodex(const std::filesystem::path& home, int lines) {
    const auto bin = home / ".local/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "codex") << "#!/bin/sh\nexec '" << selfExecutable() << "' --fake-codex " << lines << "\n";
    ::chmod((bin / "codex").c_str(), 0700);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--fake-codex") == 0) return runFakeAppServer(std::stoi(argv[2]));
    if (argc > 2 && std::strcmp(argv[1], "--plain-agent") == 0) return runPlainAgent(std::stoi(argv[2]));
    const int lines = argc > 1 ? std::stoi(argv[1]) : 30'000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 6;

    AgentRelayHost relay;
    tamzil::testing::TemporaryDirectory home;
    installFakeCodex(home.path(), lines);
    drivers::CodexDriver::Dependencies dependencies;
    dependencies.childEnvironment = [home = home.path().string()] {
        return host::EnvironmentMap{{"HOME", home}, {"PATH", home + "/.local/bin:/usr/bin:/bin"}};
    };
    dependencies.logger = std::shared_ptr<host::RemoteLogger>(&relay.logger, [](host::RemoteLogger*) {});
    const auto codex = drivers::CodexDriver::make(std::move(dependencies));
    const auto plain = std::make_shared<PassThroughDriver>(selfExecutable(), std::vector<std::string>{"--plain-agent", std::to_string(lines)});
    FrameCounter frames(relay.server, "agent.frames.bench.>");

    // Frames of one turn: its events and the done; Codex adds "__init__" and "turn/completed".
    const auto relayTurn = [&](const std::shared_ptr<agents::AgentDriver>& driver, const std::string& turnId, long expected) {
        frames.reset();
        const double cpu = cpuSeconds();
        const auto began = Clock::now();
        relay.startTurn(turnId, driver);
        if (!frames.waitFor(expected, std::chrono::seconds(120))) throw std::runtime_error("frames missing of " + turnId);
        return Measure{std::chrono::duration<double>(Clock::now() - began).count(), cpuSeconds() - cpu};
    };
    const auto throughCodex = [&](int round) { return relayTurn(codex, "codex-" + std::to_string(round), lines + 3); };
    const auto throughPlain = [&](int round) { return relayTurn(plain, "plain-" + std::to_string(round), lines + 1); };

    throughCodex(-1);
    throughPlain(-1);
    RelayTotals totals;
    for (const auto& pair : alternatingRounds(rounds, throughCodex, throughPlain)) totals.add(pair, lines);
    const Measure& codexTotal = totals.measured;
    const Measure& plainTotal = totals.baseline;
    const double events = static_cast<double>(lines) * rounds;
    const double codexRate = events / codexTotal.seconds, plainRate = events / plainTotal.seconds;
    const double ratio = codexRate / plainRate;
    std::printf("%d Codex notifications of %zu bytes per turn (one in %d with an image data URL), %d rounds, variants alternating\n",
                lines, codexLineBytes, codexImageEvery, rounds);
    std::printf("Codex driver (app-server through the login shell): %.0f events/s, %.2f us CPU/event (host process)\n", codexRate,
                codexTotal.cpu / events * 1e6);
    std::printf("plain relay (pass-through driver):                 %.0f events/s, %.2f us CPU/event\n", plainRate,
                plainTotal.cpu / events * 1e6);
    std::printf("ratio Codex/plain: events/s %.2f (aim: at least 0.70)\n", ratio);
    printSpread("Codex events/s (thousands)", totals.rates);
    printSpread("ratio Codex/plain events/s", totals.rateRatios);
    printSpread("ratio Codex/plain CPU/event", totals.cpuRatios);
    return ratio >= 0.7 ? 0 : 1;
}
