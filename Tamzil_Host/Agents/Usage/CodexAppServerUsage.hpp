// The live Codex usage record made from the app-server's answer to "account/rateLimits/read".
#pragma once

#include "tamzil/v1/agent/agent.pb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

namespace tamzil::agents {

struct CodexAppServerUsage {
    static constexpr const char* rateLimitsMethod = "account/rateLimits/read";
    static constexpr std::chrono::milliseconds timeout{8'000};

    // The record of the call's result; nothing without a rateLimits object or without a window.
    static std::optional<v1::agent::AgentUsage> recordOfResult(const nlohmann::json& result,
                                                               std::chrono::system_clock::time_point capturedAt);
};

}  // namespace tamzil::agents
