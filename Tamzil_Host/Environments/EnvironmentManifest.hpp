// A workspace's environment.json: its services, targets, idle-stop policies and modification time.
#pragma once

#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::host {

// Where the "[Env] ..." diagnostic lines go.
using DiagnosticPrinter = std::function<void(const std::string& line)>;

class EnvironmentManifest {
public:
    static constexpr const char* fileName = "environment.json";

    // The "services" objects in order, or nullopt (no file, or unreadable:
    // printed, and the latter also logged).
    static std::optional<std::vector<nlohmann::json>> read(const std::string& root, const DiagnosticPrinter& print,
                                                           RemoteLogger& logger);
    // Milliseconds since the epoch of the file's last change; 0 when unknown.
    static std::int64_t modifiedMs(const std::string& root);
    static std::optional<std::string> serviceTarget(const nlohmann::json& service);
    // "name" when it is text, else "?".
    static std::string serviceName(const nlohmann::json& service);
    static std::optional<std::string> serviceCommand(const nlohmann::json& service);

    struct IdleStopPolicies {
        std::set<std::string> now;
        std::set<std::string> never;
    };
    static IdleStopPolicies idleStopPolicies(const std::string& root, const DiagnosticPrinter& print, RemoteLogger& logger);
};

}  // namespace tamzil::host
