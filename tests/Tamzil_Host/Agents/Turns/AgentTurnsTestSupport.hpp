// What the turn suites share: the bus fixture with a host log, the frames a
// subscriber received, and a JetStream capture of every frame the server took.
#pragma once

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Power/IdleSleepInhibitor.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"
#include "Tamzil_Host/Agents/Turns/AgentFramesLane.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tamzil::agents::turn_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bus::BusConnection;
using bus::BusSeconds;

inline v1::agent::AgentTurnEnvelope decodedEnvelope(const std::string& payload) {
    v1::agent::AgentTurnEnvelope envelope;
    if (!envelope.ParseFromString(payload)) throw std::runtime_error("frame is no envelope");
    return envelope;
}

class AgentTurnsBusTest : public bus::testing::BusConnectionTest {
protected:
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog, "test"};
    LiveTurns liveTurns;
    host::SleepAssertion sleepAssertion{std::make_unique<platform::RecordingIdleInhibitor>(), logger, {}};

    std::vector<std::string> hostLines(const std::string& fragment) const {
        std::vector<std::string> found;
        for (const auto& line : systemLog->lines())
            if (line.find(fragment) != std::string::npos) found.push_back(line);
        return found;
    }

    // Connects the host connection and subscribes it to every frames subject.
    asio::awaitable<bus::BusStream<bus::BusMessage>> connectWithFrames() {
        auto frames = connection->subscribe("agent.frames.>");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        co_return frames;
    }

    // The next `count` frames as (subject, envelope).
    static asio::awaitable<std::vector<std::pair<std::string, v1::agent::AgentTurnEnvelope>>> receive(
        bus::BusStream<bus::BusMessage>& frames, std::size_t count) {
        std::vector<std::pair<std::string, v1::agent::AgentTurnEnvelope>> received;
        while (received.size() < count) {
            const auto message = co_await bus::testing::nextWithin(frames);
            if (!message) throw std::runtime_error("frames stream ended");
            received.emplace_back(message->subject, decodedEnvelope(message->payload));
        }
        co_return received;
    }

    // A JetStream stream keeping every frame the server accepts, so a test can
    // read them all after an outage whatever the subscribers missed.
    asio::awaitable<void> captureFrames() {
        const std::string config = R"({"name":"FRAMES","subjects":["agent.frames.>"],"storage":"file"})";
        co_await connection->request("$JS.API.STREAM.CREATE.FRAMES", config, std::nullopt, BusSeconds(5));
    }

    asio::awaitable<std::int64_t> capturedCount() {
        const auto reply = co_await connection->request("$JS.API.STREAM.INFO.FRAMES", "", std::nullopt, BusSeconds(5));
        co_return nlohmann::json::parse(reply.payload).at("state").at("messages").get<std::int64_t>();
    }

    asio::awaitable<v1::agent::AgentTurnEnvelope> captured(std::int64_t sequence) {
        const std::string request = nlohmann::json{{"seq", sequence}}.dump();
        const auto reply = co_await connection->request("$JS.API.STREAM.MSG.GET.FRAMES", request, std::nullopt, BusSeconds(5));
        const auto data = nlohmann::json::parse(reply.payload).at("message").at("data").get<std::string>();
        const auto bytes = platform::base64Decode(data);
        if (!bytes) throw std::runtime_error("captured frame is not Base64");
        co_return decodedEnvelope(*bytes);
    }
};

}  // namespace tamzil::agents::turn_tests
