// What the sidecar tests share: waiting with a deadline, and the check that no child process is left.
#pragma once

#include "tests/support/Eventually.hpp"
#include "Tamzil_Host/Agents/Model/AgentEventSink.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::drivers::testing {

inline bool sidecarEventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return tamzil::testing::eventually(condition, deadline);
}

// No process of the test's own (a sidecar, a shell, npm) outlives what started it.
inline bool noChildProcessLeft(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return sidecarEventually([] { return host::ProcessTree::descendants(::getpid()).empty(); }, deadline);
}

inline std::string sidecarFileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps a turn's events (parsed) and done reports.
class SidecarRecordingSink final : public agents::AgentEventSink {
public:
    struct Done {
        std::int32_t exitCode = 0;
        std::string error;
        std::string sessionId;
    };

    void emit(const std::string&, std::string payload) override {
        std::lock_guard guard(mutex_);
        events_.push_back(nlohmann::json::parse(payload, nullptr, false));
    }
    void done(const std::string&, std::int32_t exitCode, const std::string& error, const std::string& sessionId) override {
        std::lock_guard guard(mutex_);
        dones_.push_back({exitCode, error, sessionId});
    }

    std::vector<nlohmann::json> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    std::vector<Done> dones() const {
        std::lock_guard guard(mutex_);
        return dones_;
    }
    // The events of that "type", once there are at least count of them.
    std::vector<nlohmann::json> eventsOfType(const std::string& type, std::size_t count = 1,
                                             std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
        std::vector<nlohmann::json> found;
        sidecarEventually(
            [&] {
                found.clear();
                for (const auto& event : events())
                    if (event.is_object() && event.value("type", "") == type) found.push_back(event);
                return found.size() >= count;
            },
            deadline);
        return found;
    }
    std::optional<Done> waitForDone(std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
        if (!sidecarEventually([this] { return !dones().empty(); }, deadline)) return std::nullopt;
        return dones().front();
    }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> events_;
    std::vector<Done> dones_;
};

}  // namespace tamzil::drivers::testing
